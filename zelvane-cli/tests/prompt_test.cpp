// The terminal prompts under a real pseudo-terminal, and without one.
#include <gtest/gtest.h>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "zelvane_cli/prompt.hpp"

using test_support::Pty;

namespace {
// Builds the argv for the helper program that runs one prompt. The tests read its outcome from the
// exit code and from the RESULT or FAILED text it prints.
std::vector<std::string> probe(std::vector<std::string> args) {
  args.insert(args.begin(), ZELVANE_PROMPT_PROBE);
  return args;
}
}  // namespace

TEST(Prompt, ParsePort) {
  struct Case {
    std::string text;
    int expected;  // -1 = rejected
  };
  // Blanks around the number are accepted, but not a sign, an exponent or a blank inside it. Port
  // 0 is valid, so the mark for a rejected text has to lie outside the port range.
  const std::vector<Case> cases = {{"3000", 3000}, {" 0 ", 0},  {"65535", 65535}, {"65536", -1}, {"-1", -1},
                                   {"+5", -1},     {"3e3", -1}, {"", -1},         {"abc", -1},   {"80 80", -1}};
  for (const auto& c : cases) {
    const auto result = zelvane_cli::prompt::parse_port(c.text);
    EXPECT_EQ(result ? static_cast<int>(*result) : -1, c.expected) << "'" << c.text << "'";
  }
}

TEST(Prompt, PortInputAsksAgainUntilValid) {
  Pty pty(probe({"port"}));
  ASSERT_TRUE(pty.expect("Local port to expose"));
  // In a terminal the Enter key sends \r, not \n.
  pty.send("seventy\r");
  ASSERT_TRUE(pty.expect("is not a whole number"));
  // This one is a whole number but above 65535, so it gets the range message instead.
  pty.send("70000\r");
  ASSERT_TRUE(pty.expect("is not between 0 and 65535"));
  pty.send("8080\r");
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_NE(pty.screen().find("RESULT 8080"), std::string::npos) << pty.screen();
}

TEST(Prompt, PortInputFailsAtEndOfInput) {
  Pty pty(probe({"port"}));
  ASSERT_TRUE(pty.expect("Local port to expose"));
  // Byte 4 is Ctrl+D, the terminal's end of input.
  pty.send("\x04");
  EXPECT_EQ(pty.wait(), 3);
  EXPECT_NE(pty.screen().find("FAILED IO error: unexpected end of input"), std::string::npos) << pty.screen();
}

TEST(Prompt, SelectionMovesWithArrowsAndJK) {
  Pty pty(probe({"select", "one.example", "two.example", "three.example"}));
  // Waiting for the last entry makes sure the list is drawn before keys are sent.
  ASSERT_TRUE(pty.expect("three.example"));
  pty.send("\x1b[B");  // down
  pty.send("j");       // down
  pty.send("j");       // stays on the last entry
  pty.send("k");       // up
  pty.send("q");       // cannot be dismissed
  // Escape also begins the arrow sequences, so the \r that follows must still count as Enter. The
  // index goes 0, 1, 2, stays at 2, then returns to 1.
  pty.send("\x1b");    // a lone escape is ignored too
  pty.send("\r");
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_NE(pty.screen().find("RESULT 1"), std::string::npos) << pty.screen();
}

TEST(Prompt, SelectionPreselectsTheFirstEntry) {
  Pty pty(probe({"select", "one.example", "two.example"}));
  ASSERT_TRUE(pty.expect("two.example"));
  pty.send("\r");
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_NE(pty.screen().find("RESULT 0"), std::string::npos) << pty.screen();
}

TEST(Prompt, WithoutATerminalBothFailAtOnce) {
  for (const auto* kind : {"port", "select"}) {
    // Exit code 3 is also that of end of input, so the message is what tells the two failures
    // apart.
    const auto result = test_support::run(probe({kind, "a.example"}), {});
    EXPECT_EQ(result.exit_code, 3) << kind;
    EXPECT_NE(result.out.find("FAILED IO error: not a terminal"), std::string::npos) << kind << result.out;
  }
}
