// The dotenv grammar, case by case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "zelvane_cli/dotenv.hpp"

using zelvane_cli::dotenv::parse;
using Entries = std::vector<std::pair<std::string, std::string>>;

namespace {
// Serves as the environment lookup for parse(), so the cases do not depend on the variables of the
// machine running them. It knows one name, OUTER.
std::optional<std::string> outer(const std::string& name) {
  if (name == "OUTER") return std::string("from-shell");
  return std::nullopt;
}
}  // namespace

TEST(Dotenv, Grammar) {
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, true},
      {"comments and blanks", "# head\n\n  A=1 # trailing\n\t\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}, true},
      {"export prefix", "export A=1\n", {{"A", "1"}}, true},
      {"spaces around =", "A = 1\n", {{"A", "1"}}, true},
      {"single quotes are literal", "A='$OUTER \\n'\n", {{"A", "$OUTER \\n"}}, true},
      {"double quote escapes", "A=\"a\\nb\\t\\\"c\\\"\"\n", {{"A", "a\nb\t\"c\""}}, true},
      {"multi-line double quotes", "A=\"line1\nline2\"\nB=2\n", {{"A", "line1\nline2"}, {"B", "2"}}, true},
      {"multi-line single quotes", "A='x\ny'\n", {{"A", "x\ny"}}, true},
      {"substitution from earlier entry", "A=1\nB=${A}-$A\n", {{"A", "1"}, {"B", "1-1"}}, true},
      {"substitution from environment", "B=${OUTER}\n", {{"B", "from-shell"}}, true},
      {"unknown variable is empty", "B=x${NOPE}y\n", {{"B", "xy"}}, true},
      {"default value", "B=${NOPE:-dflt}\n", {{"B", "dflt"}}, true},
      {"escaped dollar", "B=\"\\${OUTER}\"\n", {{"B", "${OUTER}"}}, true},
      {"BOM skipped",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"A", "1"}},
       true},
      {"CRLF lines", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}, true},
      {"empty value", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}, true},
      {"value with =", "URL=http://h/p?a=b\n", {{"URL", "http://h/p?a=b"}}, true},
      {"no final newline", "A=1", {{"A", "1"}}, true},
      {"malformed third entry stops", "A=1\nB=2\nnot an entry\nD=4\n", {{"A", "1"}, {"B", "2"}}, false},
      {"unclosed quote", "A=1\nB=\"open\n", {{"A", "1"}}, false},
      {"garbage after quote", "A='x' y\nB=2\n", {}, false},
      {"bad name", "1A=1\n", {}, false},
      {"unclosed substitution", "A=${B\n", {}, false},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text, outer);
    EXPECT_EQ(result.entries, c.entries) << c.name;
    EXPECT_EQ(result.complete, c.complete) << c.name;
  }
}

TEST(Dotenv, FindUpwardsSkipsFoldersWithTheName) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's folders.
  const auto root = fs::temp_directory_path() / ("dotenv-up-" + std::to_string(::getpid()));
  fs::create_directories(root / "a" / "b" / ".env");  // a folder named .env does not count
  std::ofstream(root / "a" / ".env") << "X=1\n";
  // The search starts in b, passes over the folder there and finds the file one level up.
  EXPECT_EQ(zelvane_cli::dotenv::find_upwards(root / "a" / "b", ".env"), root / "a" / ".env");
  // The search can climb past the test's own folder, so the name is one unlikely to exist above
  // it.
  EXPECT_FALSE(zelvane_cli::dotenv::find_upwards(root / "a" / "b", ".env.nothing-here"));
  fs::remove_all(root);
}
