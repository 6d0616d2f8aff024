// `zelvane mirror --reconnect` against tunnel servers that would turn the
// reconnect loop into a storm: one that answers Hello and closes the control
// connection at once (the backoff must keep growing, since no tunnel stays up),
// and one that also refuses every other client certificate (re-issuance must
// wait out the same backoff and stop after a few certificates). Connections and
// certificate requests are counted at the devserver; the figures are printed
// for the notes. The backoff is shortened through ZELVANE_TUNNEL_LIMITS (0.1 s
// doubling up to 2 s) so that its ceilings are reached within seconds.
#include <algorithm>
#include <numeric>
#include <regex>

#include "faults_support.hpp"

using namespace faults_test;

namespace {

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The delays of the "reconnecting in X s" lines, in seconds, in order.
std::vector<double> announced_delays(const std::string& err) {
  std::vector<double> delays;
  const std::regex pattern("reconnecting in ([0-9]+\\.[0-9]) s");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), pattern); it != std::sregex_iterator(); ++it) {
    delays.push_back(std::stod((*it)[1]));
  }
  return delays;
}

constexpr const char* k_closed_after_hello = "right after its Hello";
// The backoff's ceilings: 0.1, 0.2, 0.4, 0.8, 1.6, then 2 s; no pause after issuance.
const test_support::EnvMap k_short_backoff = {
    {"ZELVANE_TUNNEL_LIMITS", "backoff_base=100ms,backoff_cap=2s,issuance_pause=0s"}};
constexpr double k_base_s = 0.1;
constexpr double k_cap_s = 2.0;

double ceiling_of(std::size_t failures) {
  return std::min(k_cap_s, k_base_s * static_cast<double>(1u << std::min<std::size_t>(failures, 10)));
}
constexpr const char* k_issue_request = "POST /api/v1/certificates/issue 200";

}  // namespace

// Every control connection is closed right after Hello, so no tunnel ever
// stays up long enough to count as healthy: the delays keep growing towards
// the cap and the connections in 10 s stay few (a loop that started the
// backoff anew at every Hello drew every delay under 0.1 s: over a hundred).
TEST(FaultsReconnect, ServerClosingAfterHelloGetsABoundedNumberOfConnections) {
  Service local([](Socket&, int) {}, true);
  zelvane_test::Account account({"--auto-approve", "--tunnel-fault", "close-after-hello"});
  account.login();
  test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "--reconnect", "--plain", "-p",
                                   std::to_string(local.port()), "app.localhost"},
                                  account.options(k_short_backoff));
  ASSERT_TRUE(mirror.wait_for_output("Connection established", 20s)) << mirror.err();
  std::this_thread::sleep_for(10s);
  const int connections = count_of(account.server().process().err(), k_closed_after_hello);
  const auto delays = announced_delays(mirror.err());
  const double mean =
      delays.empty() ? 0 : std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
  std::cout << "close after Hello: " << connections << " connections in 10 s, mean announced delay " << mean
            << " s over " << delays.size() << " delays\n";
  EXPECT_EQ(mirror.wait(0ms), std::nullopt) << "mirror gave up on a server that keeps granting the tunnel";
  EXPECT_GE(connections, 2);
  // Full jitter under ceilings of 0.1, 0.2, 0.4, 0.8, 1.6, then 2 s: about 13
  // in 10 s are expected; 30 would need 24 delays of mean 1 s to sum to under 10 s.
  EXPECT_LE(connections, 30);
  // The n-th delay (from 0) lies under its ceiling min(cap, base * 2^n), and
  // the ceilings grew: a delay past the first two was drawn at least once.
  ASSERT_GE(delays.size(), 2u);
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_LE(delays[i], ceiling_of(i) + 0.05) << "delay " << i;
  EXPECT_GT(*std::max_element(delays.begin(), delays.end()), 0.25);
}

// The server grants the tunnel and closes after Hello, and refuses every other
// client certificate: each refusal has a new certificate issued, but only
// after the backoff, and the fourth refusal within the hour gives up with the
// reason instead of asking for a fifth.
TEST(FaultsReconnect, RefusedCertificatesAreReissuedUnderTheBackoffAndCappedPerHour) {
  Service local([](Socket&, int) {}, true);
  zelvane_test::Account account(
      {"--auto-approve", "--tunnel-fault", "close-after-hello", "--tunnel-fault", "refuse-every-other-certificate"});
  account.login();
  test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "--reconnect", "--plain", "-p",
                                   std::to_string(local.port()), "app.localhost"},
                                  account.options(k_short_backoff));
  ASSERT_TRUE(mirror.wait_for_output("Connection established", 20s)) << mirror.err();
  const auto started = std::chrono::steady_clock::now();
  // Seven delays under ceilings of 0.1 to 2 s: at most 7.1 s in all.
  const auto status = mirror.wait(40s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto log = account.server().process().err();
  const int issued = count_of(log, k_issue_request);
  const int refused = count_of(log, "refusing the client certificate");
  const auto delays = announced_delays(mirror.err());
  std::cout << "refuse every other certificate: " << issued << " certificate requests, " << refused << " refusals, "
            << delays.size() << " delays, ended after " << took << " s\n";
  ASSERT_TRUE(status.has_value()) << "mirror still running after 40 s: " << mirror.err();
  EXPECT_EQ(*status, 1) << mirror.err();
  EXPECT_NE(mirror.err().find("after 3 new certificates within 60 minutes; giving up"), std::string::npos)
      << mirror.err();
  // The first certificate, then one for each of the first three refusals.
  EXPECT_EQ(issued, 4) << log;
  EXPECT_EQ(refused, 4) << log;
  // Every failure, refusals included, was followed by a delay under the
  // growing ceiling before the next attempt: seven in all.
  EXPECT_EQ(delays.size(), 7u) << mirror.err();
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_LE(delays[i], ceiling_of(i) + 0.05) << "delay " << i;
  // The refusals' lines name the server's reason, each followed by its delay.
  EXPECT_EQ(count_of(mirror.err(), "BadCertificate); reconnecting in "), 3) << mirror.err();
}
