// `zelvane mirror` end to end: certificate issuance, the banner, a page
// fetched through the tunnel, the end of the tunnel, and the retry rule for a
// freshly issued certificate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "account_fixture.hpp"

using zelvane_test::Account;
using namespace std::chrono_literals;

namespace {

// A tiny HTTP server on 127.0.0.1 that answers every request with one page.
class LocalApp {
 public:
  // The port is left at 0 in the zeroed address, so the kernel picks a free one and getsockname
  // reads it back. The thread starts last, when fd_ and port_ are already set.
  LocalApp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalApp() {
    // Set before the shutdown, so a thread that is busy with a client leaves at the loop test,
    // while one blocked in accept is woken with an error and returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Destroying a std::thread that is still joinable ends the process, so the join cannot be left
    // out.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const std::string body = "hello from the local app\n";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] auto written = ::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns nullopt until the line has been logged, so a caller can poll it. The domain is used as
// regex text, so its dot matches any character, and the first match wins.
std::optional<int> public_port(const std::string& devserver_log, const std::string& domain) {
  std::smatch match;
  const std::regex pattern(domain + ": tunnel open on public port ([0-9]+)");
  if (!std::regex_search(devserver_log, match, pattern)) return std::nullopt;
  return std::stoi(match[1]);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The devserver's lines holding `needle`, once `expected` of them are written
// (or 5 s have passed) and then 200 ms more, so that a line too many shows:
// the server logs a handshake after the alert it sent, which the client may
// have read and exited on first.
size_t logged(test_support::Background& server, const std::string& needle, size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count(server.err(), needle) < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return count(server.err(), needle);
}

}  // namespace

TEST(MirrorTunnel, PublishesALocalAppUntilTheServerCloses) {
  Account account;
  account.login();
  LocalApp app;
  test_support::Background mirror(
      {test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(app.port()), "app.localhost"},
      account.options());
  ASSERT_TRUE(mirror.wait_for_output("Press Ctrl+C to stop mirroring", 30s)) << mirror.out() << mirror.err();

  const std::string url = "https://app.localhost";
  EXPECT_EQ(mirror.out(),
            "🗝️  Saved client certificate and key for 'app.localhost'\n"
            "🪞  Mirroring port " +
                std::to_string(app.port()) +
                " to domain app.localhost\n"
                "\n✨ Connection established successfully ✨\n"
                "➡️  Your service is now accessible at \x1b]8;;" +
                url + "\x1b\\" + url +
                "\x1b]8;;\x1b\\\n"
                "🛑  Press Ctrl+C to stop mirroring\n");
  const auto cert_dir = account.app_dir() / "certs" / "app.localhost";
  struct stat st {};
  ASSERT_EQ(::stat((cert_dir / "private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(test_support::slurp(cert_dir / "cert.pem").starts_with("-----BEGIN CERTIFICATE-----"));

  std::optional<int> port;
  for (int i = 0; i < 100 && !port; ++i, std::this_thread::sleep_for(50ms)) {
    port = public_port(account.server().process().err(), "app.localhost");
  }
  ASSERT_TRUE(port) << account.server().process().err();
  for (int visit = 0; visit < 3; ++visit) {
    const auto page = test_support::run(
        {"curl", "-s", "--max-time", "10", "http://" + account.server().address() + ":" + std::to_string(*port) + "/"});
    EXPECT_EQ(page.out, "hello from the local app\n") << page.err;
  }

  // The server going away ends the mirror quietly and successfully.
  const std::string before = mirror.out();
  account.server().process().signal(SIGKILL);
  const auto status = mirror.wait(15s);
  ASSERT_TRUE(status) << "mirror kept running after the server went away";
  EXPECT_EQ(*status, 0) << mirror.err();
  EXPECT_EQ(mirror.out(), before);
  EXPECT_EQ(mirror.err(), "");
}

TEST(MirrorTunnel, StoredCertificateIsUsedAsItIsAndNotRetried) {
  Account account({"--auto-approve", "--tunnel-fault", "expired-alert"});
  account.login();
  // First run: the certificate is issued, then refused three times (the
  // pauses after issuance and between the tries, 2 s and 3 s built in, set short).
  const test_support::EnvMap short_pauses = {{"ZELVANE_TUNNEL_LIMITS", "issuance_pause=100ms,expired_retry=100ms"}};
  auto result = account.zelvane({"mirror", "-p", "9", "app.localhost"}, short_pauses);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Failed to start mirror: ")) << result.err;
  EXPECT_NE(result.err.find("CertificateExpired"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "🗝️  Saved client certificate and key for 'app.localhost'\n");
  EXPECT_EQ(logged(account.server().process(), "TLS handshake with", 3), 3u) << account.server().process().err();

  // Second run: the certificate on disk gets exactly one attempt and nothing is printed first.
  result = account.zelvane({"mirror", "-p", "9", "app.localhost"}, short_pauses);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("CertificateExpired"), std::string::npos) << result.err;
  EXPECT_EQ(logged(account.server().process(), "TLS handshake with", 4), 4u) << account.server().process().err();
}

// The host option carries its own port here. Only the prefix is compared, as the rest is the
// reason for the failed connect.
TEST(MirrorTunnel, UnreachableTunnelHostFailsWithTheConnectText) {
  Account account;
  account.login();
  const auto result = account.zelvane({"mirror", "-p", "9", "--host", "127.0.0.1:1", "app.localhost"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Failed to start mirror: An unexpected error occurred: TCP connect error: "))
      << result.err;
}
