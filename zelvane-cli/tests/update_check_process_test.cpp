// The daily update check through the real executable against the devserver's
// release feed: cached notices at start-up, background checks, and what they
// record in the cache.
#include <gtest/gtest.h>

#include <regex>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "update_feed.hpp"

using namespace update_test;
using test_support::Background;
using test_support::TempHome;

namespace {
using namespace std::chrono;

// The background check needs a command that outlives it: `update` whose own
// release request the devserver answers (404) only after this long.
constexpr int k_hold_ms = 2500;

// Holds back the latest-release answer of the update repository alone, by 2500 ms. Requests for
// k_check_repo do not match this path, so a background check gets its reply while the command is
// still waiting.
std::vector<std::string> held_feed_args() {
  return {"--fail-http", std::string(k_update_repo) + "/releases/latest=404:" + std::to_string(k_hold_ms)};
}

// Advances by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The cache a background check wrote: compact JSON, checked between `from` and now.
void expect_checked_cache(const std::string& text, const std::string& latest_json, seconds from,
                          const std::string& label) {
  // The pattern must match the whole text, so added whitespace, reordered fields or a trailing
  // newline fail it. The last group takes the version as raw JSON, quotes included.
  static const std::regex k_form(
      R"(^\{"last_checked":\{"secs_since_epoch":(\d+),"nanos_since_epoch":(\d+)\},"latest_version":(.*)\}$)");
  std::smatch m;
  // A fatal failure here returns from this helper only; the calling test goes on with its next
  // case.
  ASSERT_TRUE(std::regex_match(text, m, k_form)) << label << ": " << text;
  const auto secs = std::stoull(m[1].str());
  const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // Both bounds are cut to whole seconds like the recorded value, so a check in the same second as
  // the start still passes.
  EXPECT_GE(secs, static_cast<unsigned long long>(from.count())) << label;
  EXPECT_LE(secs, static_cast<unsigned long long>(now)) << label;
  EXPECT_LT(std::stoull(m[2].str()), 1'000'000'000ull) << label;
  // Comparing the raw JSON keeps a null apart from a quoted string.
  EXPECT_EQ(m[3].str(), latest_json) << label;
}

// One run of `zelvane update` in its own home, started in the background.
struct HeldRun {
  // Declared before the process, so it is destroyed after it: the home outlives the command that
  // uses it.
  std::unique_ptr<TempHome> home = std::make_unique<TempHome>();
  std::unique_ptr<Background> process;

  // The command inherits the home's options plus the feed's address, so both its own release
  // request and the background check go to the test server.
  void start(const std::string& api_url) {
    auto options = home->options();
    options.env["ZELVANE_GITHUB_API_URL"] = api_url;
    process =
        std::make_unique<Background>(std::vector<std::string>{test_support::zelvane_bin().string(), "update"}, options);
  }
  // Exit code 1 with the 404 text is the expected end of a held run. It shows that the command got
  // the delayed answer and did not stop earlier for another reason.
  void finish(const std::string& label) {
    const auto status = process->wait(seconds(30));
    // The wait yields no status if the process has not ended within 30 seconds, so this must stop
    // the helper before the status is read.
    ASSERT_TRUE(status) << label;
    EXPECT_EQ(*status, 1) << label << ": " << process->err();
    EXPECT_NE(process->err().find("404 Not Found"), std::string::npos) << label << ": " << process->err();
  }
};

// Waits for `run`, then checks its update notice: one that names
// `notice_for`, or none when there is no newer version to announce.
void finish_with_notice(HeldRun& run, const std::string& label, const std::optional<std::string>& notice_for) {
  run.finish(label);
  const std::string err = run.process->err();
  // An exact count also catches a notice printed twice, for instance once from the cache and once
  // more from the background check.
  EXPECT_EQ(count(err, "A new version of Zelvane is available"), notice_for ? 1u : 0u) << label << ": " << err;
  if (notice_for) {
    EXPECT_NE(err.find(notice(*notice_for)), std::string::npos) << label << ": " << err;
  }
}

}  // namespace

// The feed offers 0.3.0 while the fresh caches name 0.2.0, so the version in the notice tells
// whether it came from the cache or from a new request.
TEST(UpdateCheck, FreshCacheIsShownAtOnceOtherwiseOneBackgroundCheckRecordsTheLatest) {
  ReleaseFeed feed(held_feed_args());
  feed.publish_empty(k_check_repo, "v0.2.5");
  feed.publish_empty(k_check_repo, "v0.3.0");
  struct Case {
    std::string name;
    std::optional<std::string> cache_before;
    std::optional<std::string> notice_for;  // the version announced, if any
    bool rechecked;
  };
  // The stale and incomplete caches name v0.5.0, newer than anything in the feed. Announcing 0.3.0
  // therefore proves that their old value was dropped and not merely compared.
  const std::vector<Case> cases = {
      {"fresh with newer", cache_json(hours(3), "v0.2.0"), "0.2.0", false},
      {"checked in the future", cache_json(-hours(1), "v0.2.0"), "0.2.0", false},
      {"fresh with none", cache_json(hours(3), std::nullopt), std::nullopt, false},
      {"fresh with current", cache_json(hours(23), "v0.1.0"), std::nullopt, false},
      {"fresh but unparsable", cache_json(hours(1), "banana"), std::nullopt, false},
      {"missing", std::nullopt, "0.3.0", true},
      {"stale", cache_json(hours(25), "v0.5.0"), "0.3.0", true},
      {"malformed", std::string("not json"), "0.3.0", true},
      {"without last_checked", std::string(R"({"latest_version":"v0.5.0"})"), "0.3.0", true},
  };
  // Taken before any process starts, so it is a valid lower bound for the check time of each run.
  const auto started = duration_cast<seconds>(system_clock::now().time_since_epoch());
  std::vector<HeldRun> runs(cases.size());
  // All runs start before the first is waited for, so their 2500 ms holds overlap and the nine
  // cases do not add up to nine holds.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].cache_before) write_cache(*runs[i].home, *cases[i].cache_before);
    runs[i].start(feed.api_url());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    finish_with_notice(runs[i], c.name, c.notice_for);
    const auto cache_after = test_support::slurp(cache_file(*runs[i].home));
    if (c.rechecked) {
      expect_checked_cache(cache_after, "\"v0.3.0\"", started, c.name);
    } else {
      // Reading cache_before is valid here because each case that is not rechecked starts with a
      // cache. Byte equality shows that the file was not rewritten, even with the same version.
      EXPECT_EQ(cache_after, *c.cache_before) << c.name << ": no request, no write";
    }
  }
}

// A refused request still writes a cache with a new check time and a null version. An answer is
// recorded as its tag stands, whether or not it is newer than the running 0.1.0.
TEST(UpdateCheck, AnswersAreComparedAndRefusalsRecordNothingNewer) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // feed layout: path, contents
    std::string latest_json;
    std::optional<std::string> notice_for;
  };
  const std::string repo = k_check_repo;
  // By semantic version order a pre-release comes before its release: 0.1.1-rc.1 is newer than
  // 0.1.0 and is announced, v0.1.0-rc.1 is older and is only recorded. The notice text drops a
  // leading v, while the cache keeps it.
  const std::vector<Case> cases = {
      {"forbidden", {{repo + "/v0.3.0/a", "x"}, {repo + "/status", "403"}}, "null", std::nullopt},
      {"not found", {{repo + "/v0.3.0/a", "x"}, {repo + "/status", "404"}}, "null", std::nullopt},
      {"no such repository", {}, "null", std::nullopt},
      {"equal version", {{repo + "/v0.1.0/a", "x"}}, "\"v0.1.0\"", std::nullopt},
      {"older version", {{repo + "/v0.0.9/a", "x"}}, "\"v0.0.9\"", std::nullopt},
      {"newer pre-release",
       {{repo + "/0.1.1-rc.1/a", "x"}, {repo + "/latest", "0.1.1-rc.1"}},
       "\"0.1.1-rc.1\"",
       "0.1.1-rc.1"},
      {"older pre-release",
       {{repo + "/v0.1.0-rc.1/a", "x"}, {repo + "/latest", "v0.1.0-rc.1"}},
       "\"v0.1.0-rc.1\"",
       std::nullopt},
  };
  const auto started = duration_cast<seconds>(system_clock::now().time_since_epoch());
  // Each case needs its own server because all layouts use the same repository path. The feeds are
  // kept in this vector so that they still answer while the runs started below are waiting.
  std::vector<std::unique_ptr<ReleaseFeed>> feeds;
  std::vector<HeldRun> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    feeds.push_back(std::make_unique<ReleaseFeed>(held_feed_args()));
    for (const auto& [path, contents] : cases[i].files) feeds.back()->write(path, contents);
    runs[i].start(feeds.back()->api_url());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    finish_with_notice(runs[i], c.name, c.notice_for);
    expect_checked_cache(test_support::slurp(cache_file(*runs[i].home)), c.latest_json, started, c.name);
  }
}

TEST(UpdateCheck, CachedNoticeComesBeforeAnythingElse) {
  TempHome home;
  write_cache(home, cache_json(hours(1), "v0.2.0"));
  const auto zelvane = test_support::zelvane_bin().string();

  // Even a command line that is rejected shows the notice, and shows it ahead of the usage text,
  // so the cache is consulted before the arguments are reported as wrong.
  const auto usage_error = test_support::run({zelvane, "bogus"}, home.options());
  EXPECT_EQ(usage_error.exit_code, 2);
  EXPECT_TRUE(usage_error.err.starts_with(notice("0.2.0"))) << usage_error.err;
  EXPECT_NE(usage_error.err.find("Usage: zelvane"), std::string::npos) << usage_error.err;

  const auto version = test_support::run({zelvane, "--version"}, home.options());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "zelvane 0.1.0\n");
  // Full equality: a fresh cache leads to the notice and nothing else on standard error, while
  // standard output stays usable by scripts.
  EXPECT_EQ(version.err, notice("0.2.0"));

  auto coloured = home.options();
  // NO_COLOR is removed so that it cannot compete with the forced colour set next.
  coloured.env.erase("NO_COLOR");
  coloured.env["CLICOLOR_FORCE"] = "1";
  const auto in_colour = test_support::run({zelvane, "--version"}, coloured);
  // The newlines lie outside the colour codes: the blank line comes before the yellow starts, and
  // the reset comes before the final line end.
  EXPECT_EQ(
      in_colour.err,
      "\n\x1b[33mA new version of Zelvane is available: 0.1.0 -> 0.2.0. Run 'zelvane update' to install it.\x1b[0m\n");
}

TEST(UpdateCheck, UnusableCacheFolderDoesNotStopTheCommand) {
  TempHome home;
  // The cache folder's place is taken by a file: the cache can be neither read nor written.
  std::filesystem::create_directories(home.cache_dir());
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the command starts.
  std::ofstream(home.cache_dir() / "zelvane") << "in the way";
  const auto result = test_support::run({test_support::zelvane_bin().string(), "--version"}, home.options());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "zelvane 0.1.0\n");
  // The cache trouble is passed over in silence: neither a warning nor a notice may appear.
  EXPECT_EQ(result.err, "");
}

// A feed that holds its answer far longer than the command runs: the check
// is stopped when the command ends, so the process ends at once, prints what
// it prints with a feed that is down, and records nothing.
TEST(UpdateCheck, HangingFeedDoesNotDelayTheExitAndRecordsNothing) {
  ReleaseFeed feed({"--fail-http", std::string(k_check_repo) + "/releases/latest=404:20000"});
  const struct {
    const char* name;
    std::optional<std::string> cache_before;
  } cases[] = {
      {"no cache", std::nullopt},
      {"stale cache", cache_json(hours(25), "v0.5.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome down_home;
    auto down = down_home.options();
    down.env["ZELVANE_GITHUB_API_URL"] = "http://127.0.0.1:9";  // closed: the check fails at once
    const auto expected = test_support::run({test_support::zelvane_bin().string(), "status"}, down);

    TempHome home;
    if (c.cache_before) write_cache(home, *c.cache_before);
    auto options = home.options();
    options.env["ZELVANE_GITHUB_API_URL"] = feed.api_url();
    options.timeout = seconds(15);
    const auto started = steady_clock::now();
    const auto result = test_support::run({test_support::zelvane_bin().string(), "status"}, options);
    const auto took = steady_clock::now() - started;
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(took, seconds(5)) << "the held check delayed the exit";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, expected.exit_code);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    if (c.cache_before) {
      EXPECT_EQ(test_support::slurp(cache_file(home)), *c.cache_before) << "a stopped check writes nothing";
    } else {
      EXPECT_FALSE(std::filesystem::exists(cache_file(home))) << "a stopped check writes nothing";
    }
  }
}
