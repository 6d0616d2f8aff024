// Secrets stay secret: a whole login, mirror (with a forwarded request) and
// logout at the chattiest log level prints no token, key or polling code, and
// the files that hold them are readable by their owner only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "faults_support.hpp"

using namespace faults_test;
using zelvane_test::Account;

namespace {

const test_support::EnvMap k_trace = {{"ZELVANE_LOG", "trace"}};

// The secret values that must not appear in `printed`, each named for the failure message.
void expect_absent(const std::string& printed, const std::vector<std::pair<std::string, std::string>>& secrets) {
  for (const auto& [name, value] : secrets) {
    ASSERT_GE(value.size(), 8u) << name << " is too short to look for";
    EXPECT_EQ(printed.find(value), std::string::npos) << name << " appears in the output";
  }
}

// The base64 lines of a PEM body (its BEGIN/END lines left out).
std::vector<std::string> pem_body_lines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
  }
  return lines;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(FaultsSecrets, FullRunAtTraceLevelPrintsNoSecret) {
  Service service(
      [](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        socket.send("hello through the tunnel\n");
      },
      false);
  Account account;
  std::string printed;
  const auto login = account.zelvane({"login"}, k_trace);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  printed += login.out + login.err;

  test_support::Background mirror(
      {test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(service.port()), "app.localhost"},
      account.options(k_trace));
  ASSERT_TRUE(mirror.wait_for_output("Connection established", 20s)) << mirror.out() << mirror.err();
  {
    std::smatch match;
    const std::regex pattern("app.localhost: tunnel open on public port ([0-9]+)");
    const auto log = account.server().process().err() + account.server().process().out();
    ASSERT_TRUE(std::regex_search(log, match, pattern)) << log;
    Socket visitor = Socket::connect(account.server().address(), static_cast<std::uint16_t>(std::stoi(match[1])));
    ASSERT_TRUE(visitor.send("GET /\n"));
    EXPECT_EQ(visitor.receive_all(), "hello through the tunnel\n");
  }
  mirror.signal(SIGINT);
  ASSERT_TRUE(mirror.wait(10s).has_value());
  printed += mirror.out() + mirror.err();
  EXPECT_NE(mirror.err().find("new connection"), std::string::npos) << "logging was not on: " << mirror.err();

  const auto creds = account.stored();
  const auto key_path = account.app_dir() / "certs" / "app.localhost" / "private.key";
  const std::string key = test_support::slurp(key_path);
  EXPECT_EQ(mode_of(account.credentials()), 0600u);
  EXPECT_EQ(mode_of(key_path), 0600u);

  const auto status = account.zelvane({"status"}, k_trace);
  printed += status.out + status.err;
  const auto logout = account.zelvane({"logout"}, k_trace);
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  printed += logout.out + logout.err;

  std::vector<std::pair<std::string, std::string>> secrets = {
      {"access token", creds.at("access_token").get<std::string>()},
      {"refresh token", creds.at("refreshToken").get<std::string>()},
  };
  const auto key_lines = pem_body_lines(key);
  ASSERT_FALSE(key_lines.empty());
  for (const auto& line : key_lines) {
    if (line.size() >= 16) secrets.emplace_back("private key line", line);
  }
  expect_absent(printed, secrets);

  // The server's own logs show no session token either.
  auto& server = account.server().process();
  expect_absent(server.out() + server.err(), {secrets[0], secrets[1]});
}

TEST(FaultsSecrets, PollingCodeNeverAppearsEvenWhenPollingFails) {
  // A device code the server does not know: polling is refused, and neither
  // the failure nor the trace log may show the code. The user code is shown by design.
  const std::string device_code = "dc-polling-secret-4d1f9e";
  const std::string reply = nlohmann::json{
      {"device_code", device_code},
      {"user_code", "WXYZ-1234"},
      {"verification_uri", "http://127.0.0.1:9/device"},
      {"verification_uri_complete", "http://127.0.0.1:9/device?code=WXYZ-1234"},
      {"expires_in", 5},
      {"interval", 1}}.dump();
  Account account({"--fail-http", "/auth/device/auth=200:0:" + reply});
  const auto result = account.zelvane({"login"}, k_trace);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Your code is WXYZ-1234"), std::string::npos) << result.out;
  EXPECT_FALSE(result.err.empty());
  expect_absent(result.out + result.err, {{"device code", device_code}});
  auto& server = account.server().process();
  expect_absent(server.out() + server.err(), {{"device code", device_code}});
}
