// The domain value: which names are served, which are refused and with which text.
#include "zelvane_core/domain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using zelvane_core::domain::Domain;
using zelvane_core::domain::Fault;

// Runs Domain::parse over tables of names and pins what comes back. An accepted name is checked
// for its text, its server name and whether it is an IP address; a refused one for its fault, its
// exact message and its certificate_rule flag. The two tables meet at the same limit: a label of
// 63 letters passes and one of 64 does not.
TEST(DomainTest, AcceptsDnsNamesAndIpLiteralsAsGiven) {
  struct Case {
    std::string text;
    std::string server_name;
    bool ip;
  };
  // text() keeps the spelling as given while server_name() may differ: 0:0:0:0:0:0:0:1 is sent as
  // ::1.
  const Case cases[] = {
      {"app.example.test", "app.example.test", false},
      {"App.Example.TEST", "App.Example.TEST", false},  // case is kept
      {"under_score.test", "under_score.test", false},
      {"trailing.dot.", "trailing.dot.", false},
      {"localhost", "localhost", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test", false},
  };
  for (const auto& c : cases) {
    const auto domain = Domain::parse(c.text);
    ASSERT_TRUE(domain) << c.text << ": " << domain.error().text;
    EXPECT_EQ(domain->text(), c.text);
    EXPECT_EQ(domain->server_name(), c.server_name);
    EXPECT_EQ(domain->is_ip_literal(), c.ip) << c.text;
  }
}

TEST(DomainTest, RefusesEachRuleWithTheTextShownToday) {
  struct Case {
    std::string text;
    Fault fault;
    std::string message;
  };
  // Some rows break several rules and so fix which is reported: ".." is no DNS name either, yet it
  // comes back as dot_folder, while "..x" is only not_server_name. The row with a NUL needs its
  // explicit length, or the string would end after the "a".
  const Case cases[] = {
      {"bücher.example", Fault::not_ascii,
       "Invalid domain for SAN: invalid IA5 string (not 7-bit ASCII): \"bücher.example\""},
      {"../escape", Fault::separator, "Invalid domain '../escape': it contains a path separator or NUL"},
      {"", Fault::empty, "Invalid domain: the domain is empty"},
      {".", Fault::dot_folder, "Invalid domain '.': not usable as a folder name"},
      {"..", Fault::dot_folder, "Invalid domain '..': not usable as a folder name"},
      {"a\\b", Fault::separator, "Invalid domain 'a\\b': it contains a path separator or NUL"},
      {std::string("a\0b", 3), Fault::separator, "Invalid domain 'a\\0b': it contains a path separator or NUL"},
      {"has space.test", Fault::not_server_name, "Invalid SNI"},
      {"-leading.test", Fault::not_server_name, "Invalid SNI"},
      {"a..b", Fault::not_server_name, "Invalid SNI"},
      {"..x", Fault::not_server_name, "Invalid SNI"},
      {std::string(64, 'a') + ".test", Fault::not_server_name, "Invalid SNI"},
      {std::string(254, 'a'), Fault::not_server_name, "Invalid SNI"},
      {"x\x1b]0;t\x07", Fault::not_server_name, "Invalid SNI"},
  };
  for (const auto& c : cases) {
    const auto domain = Domain::parse(c.text);
    ASSERT_FALSE(domain) << c.text;
    EXPECT_EQ(domain.error().fault, c.fault) << c.text;
    EXPECT_EQ(domain.error().text, c.message);
    // Every fault but not_server_name is expected to be a certificate rule, so a new Fault added
    // to the table falls under that unless this line changes.
    EXPECT_EQ(domain.error().certificate_rule(), c.fault != Fault::not_server_name);
  }
}

TEST(DomainTest, ComparesByName) {
  EXPECT_EQ(*Domain::parse("a.test"), *Domain::parse("a.test"));
  // Case counts here although DNS ignores it, so two spellings of one host are two values.
  EXPECT_NE(*Domain::parse("a.test"), *Domain::parse("A.test"));
  EXPECT_LT(*Domain::parse("a.test"), *Domain::parse("b.test"));
}

}  // namespace
