// Generated shell completions: bash completes for real, zsh and fish parse them.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "zelvane_cli/completions.hpp"

namespace {
// Writes the generated script to a temporary folder and returns its path, because the shells under
// test read it from a file.
std::string write_script(const std::string& shell) {
  const auto dir = test_support::make_temp_dir("completions");
  const auto path = dir / ("zelvane." + shell);
  std::ofstream(path) << zelvane_cli::completions::generate(shell);
  return path.string();
}

std::string bash_complete(const std::string& script, const std::string& words, int cword) {
  const auto result =
      test_support::run({"bash", "-c",
                         "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(cword) +
                             "; _zelvane; echo \"${COMPREPLY[*]}\""});
  return result.out;
}
}  // namespace

TEST(Completions, BashCompletesCommandsAndMirrorOptions) {
  const auto script = write_script("bash");
  EXPECT_EQ(bash_complete(script, "zelvane ''", 1),
            "-V --version -h --help login logout status update mirror config up service help\n");
  EXPECT_EQ(bash_complete(script, "zelvane lo", 1), "login logout\n");
  EXPECT_EQ(bash_complete(script, "zelvane mirror --", 2),
            "--help --port --host --proxy --reconnect --plain --metrics --access-log --pool\n");
  EXPECT_EQ(bash_complete(script, "zelvane mirror -p ''", 3), "\n");  // a port is typed, not completed
  EXPECT_EQ(bash_complete(script, "zelvane help m", 2), "mirror\n");
  EXPECT_NE(bash_complete(script, "zelvane status --", 2).find("--json"), std::string::npos);
}

TEST(Completions, ZshAndFishScriptsParse) {
  for (const std::string shell : {"zsh", "fish"}) {
    // command -v fails when the shell is not on the PATH.
    if (test_support::run({"sh", "-c", "command -v " + shell}).exit_code != 0) {
      GTEST_SKIP() << shell << " is not installed";
    }
    const auto script = write_script(shell);
    // With -n the shell only checks the syntax and runs nothing.
    const auto result = test_support::run({shell, "-n", script});
    EXPECT_EQ(result.exit_code, 0) << shell << ": " << result.err;
    EXPECT_NE(test_support::slurp(script).find("Mirror a local port"), std::string::npos);
  }
}

TEST(Completions, UnknownShellGivesNothing) {
  EXPECT_EQ(zelvane_cli::completions::generate("tcsh"), "");
}
