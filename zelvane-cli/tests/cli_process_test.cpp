// The real executable's command line and start-up environment rules.
#include <gtest/gtest.h>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"

using test_support::env_value;
using test_support::run;
using test_support::TempHome;
using test_support::zelvane_bin;

// Runs the executable once per row and checks its exit status and both streams. Help and version
// requests exit with 0 and write to standard output; a bare call or bad arguments exit with 2 and
// write to standard error. Port 70000 is refused because ports end at 65535.
TEST(CommandLine, ExitStatusesAndStreams) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_contains;
    std::string err_contains;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", "Zelvane CLI"},
      {{"--version"}, 0, "zelvane 0.1.0\n", ""},
      {{"-V"}, 0, "zelvane 0.1.0\n", ""},
      {{"--help"}, 0, "Authenticate with the API", ""},
      {{"help"}, 0, "Update the CLI to the latest version", ""},
      {{"help", "mirror"}, 0, "Local port to expose", ""},
      {{"mirror", "--help"}, 0, "Host or IP of the tunnel server (overrides default domain connection)", ""},
      {{"bogus"}, 2, "", "Usage: zelvane"},
      {{"mirror", "-p", "70000"}, 2, "", "Usage: zelvane mirror [OPTIONS] [DOMAIN]"},
      {{"mirror", "-p", "abc", "x.example"}, 2, "", "error:"},
      {{"mirror", "--bogus"}, 2, "", "error:"},
      {{"status", "extra"}, 2, "", "error:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {zelvane_bin().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run(argv, home.options());
    // Names the row by its first two arguments at most, so both "mirror -p" rows share a label.
    const std::string label = c.args.empty() ? "<none>" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(result.exit_code, c.status) << label << "\n" << result.err;
    // An empty expectation matches any output, since find("") returns 0. The checks by status
    // below are what require a stream to be empty.
    EXPECT_NE(result.out.find(c.out_contains), std::string::npos) << label << ": " << result.out;
    EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << label << ": " << result.err;
    if (c.status == 2) {
      EXPECT_EQ(result.out, "") << label;
    }
    if (c.status == 0) {
      EXPECT_EQ(result.err, "") << label;
    }
  }
}

// With ZELVANE_LOG set to debug the program reports its environment on standard error, where
// env_value() reads it. Both shell settings must lose to the built-in text, and MIRROR_HOST, which
// the shell does not set, comes from there too.
TEST(StartUp, BuiltInValueBeatsTheShell) {
  TempHome home;
  auto options = home.options();
  options.env["ZELVANE_LOG"] = "debug";
  options.env["ZELVANE_API_URL"] = "http://from-shell.invalid/api/v1";
  options.env["ZELVANE_CLI_DEVICE"] = "desktop";
  options.env["UNRELATED_VAR"] = "kept";
  const auto result = run({zelvane_bin().string(), "--version"}, options);
  EXPECT_EQ(env_value(result.err, "ZELVANE_API_URL"), "https://api.zelvane.example/api/v1");
  EXPECT_EQ(env_value(result.err, "ZELVANE_CLI_DEVICE"), "laptop");
  EXPECT_EQ(env_value(result.err, "MIRROR_HOST"), "192.0.2.10");
}

// Starts two folders below the .env file, so the first run shows that the search climbs and that a
// file's values beat the built-in ones.
TEST(StartUp, EnvFilesAreFoundUpwardsAndLocalWins) {
  TempHome home;
  home.write(".env", "ZELVANE_API_URL=http://parent.invalid/api/v1\nMIRROR_HOST=10.0.0.1\n");
  // Written only so that the nested working folder exists.
  home.write("project/sub/.keep", "");
  auto options = home.options();
  options.env["ZELVANE_LOG"] = "debug";
  options.cwd = home.work() / "project" / "sub";

  auto result = run({zelvane_bin().string(), "--version"}, options);
  EXPECT_EQ(env_value(result.err, "ZELVANE_API_URL"), "http://parent.invalid/api/v1");
  EXPECT_EQ(env_value(result.err, "MIRROR_HOST"), "10.0.0.1");

  // A closer .env hides the parent's completely; .env.local (found anywhere upwards) wins over it.
  home.write("project/.env", "ZELVANE_API_URL=http://closer.invalid/api/v1\n");
  // Now three files set the API URL, and the one in .env.local must win although project/.env is
  // closer to the working folder.
  home.write(".env.local", "ZELVANE_API_URL=http://local.invalid/api/v1\n");
  result = run({zelvane_bin().string(), "--version"}, options);
  EXPECT_EQ(env_value(result.err, "ZELVANE_API_URL"), "http://local.invalid/api/v1");
  EXPECT_EQ(env_value(result.err, "MIRROR_HOST"), "192.0.2.10");
}

TEST(StartUp, MalformedThirdEntryKeepsTheFirstTwoSilently) {
  TempHome home;
  home.write(".env",
             "MIRROR_HOST=127.0.0.9\nZELVANE_FE_URL=http://fe.invalid\nthis line is broken\n"
             "ZELVANE_API_URL=http://after.invalid/api/v1\n");
  auto options = home.options();
  options.env["ZELVANE_LOG"] = "debug";
  const auto result = run({zelvane_bin().string(), "--version"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(env_value(result.err, "MIRROR_HOST"), "127.0.0.9");
  EXPECT_EQ(env_value(result.err, "ZELVANE_FE_URL"), "http://fe.invalid");
  EXPECT_EQ(env_value(result.err, "ZELVANE_API_URL"), "https://api.zelvane.example/api/v1");
  EXPECT_EQ(result.out, "zelvane 0.1.0\n");
}
