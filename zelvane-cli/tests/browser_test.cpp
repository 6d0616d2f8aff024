// The browser launcher: which program it starts, how the URL reaches it, and
// how its exit (or its still running) counts.
#include <gtest/gtest.h>

#include <chrono>

#include "test_support/async.hpp"
#include "test_support/scoped_home.hpp"
#include "zelvane_cli/browser.hpp"

namespace {
namespace fs = std::filesystem;
using test_support::run_sync;
using test_support::write_script;

TEST(BrowserLauncher, ReportsWhetherTheLauncherSucceeded) {
  test_support::ScopedHome home;
  const auto dir = home.temp().root();
  const auto argument_file = dir / "argument";
  struct Case {
    std::string browser;
    bool opened;
  };
  const Case cases[] = {
      {write_script(dir, "records", "printf '%s' \"$1\" > '" + argument_file.string() + "'").string(), true},
      {write_script(dir, "fails", "exit 3").string(), false},
      {write_script(dir, "keeps-running", "exec sleep 5").string(), true},
      {"/nonexistent/browser", false},
      {"false", false},
  };
  // Shell syntax in the URL must reach the launcher as one plain argument.
  const std::string url = "http://127.0.0.1:1/device?code=AB CD&x=$(touch " + (dir / "pwned").string() + ");true";
  for (const auto& c : cases) {
    home.set_env("BROWSER", c.browser);
    EXPECT_EQ(run_sync(zelvane_cli::browser::open_url(url, std::chrono::milliseconds(300))), c.opened) << c.browser;
  }
  EXPECT_EQ(test_support::slurp(argument_file), url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

}  // namespace
