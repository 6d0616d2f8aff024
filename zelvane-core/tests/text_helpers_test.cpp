// The small shared helpers: ASCII case, byte counts in both unit systems,
// UTF-8 decoding and URL-authority splitting.
#include <gtest/gtest.h>

#include <string>

#include "zelvane_core/authority.hpp"
#include "zelvane_core/text.hpp"
#include "zelvane_core/utf8.hpp"

namespace text = zelvane_core::text;
namespace utf8 = zelvane_core::utf8;
namespace authority = zelvane_core::authority;

TEST(Text, LowersOnlyAsciiLetters) {
  EXPECT_EQ(text::to_lower("Host: App.LOCALHOST"), "host: app.localhost");
  // These are the UTF-8 bytes of an uppercase and a lowercase accented e. The uppercase one must
  // come back byte for byte, so lowering leaves multi-byte sequences intact.
  EXPECT_EQ(text::to_lower("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // only A-Z change
  EXPECT_TRUE(text::equals_ignoring_case("Bearer ", "bearer "));
  // The missing trailing space makes the lengths differ, so a match on the shared prefix is not
  // enough. The next check keeps the lengths equal and changes one letter.
  EXPECT_FALSE(text::equals_ignoring_case("Bearer", "bearer "));
  EXPECT_FALSE(text::equals_ignoring_case("Bearex ", "bearer "));
}

// Below one unit step the count prints whole, without decimals. Above it the value is divided and
// rounded: 12345 / 1000 = 12.345 gives "12.3 KB", and 1536 / 1024 gives "1.50 KiB". Decimal units
// stop at TB, so 5 * 10^15 bytes stays "5000.0 TB". The ull suffix on 5 << 30 matters because the
// result, 5368709120, does not fit in 32 bits.
TEST(Text, FormatsBytesInDecimalOrBinaryUnits) {
  const struct {
    std::uint64_t bytes;
    text::ByteUnits units;
    const char* expected;
  } cases[] = {
      // The mirror's status line: powers of 1000, one decimal.
      {0, text::ByteUnits::decimal, "0 B"},
      {999, text::ByteUnits::decimal, "999 B"},
      {1000, text::ByteUnits::decimal, "1.0 KB"},
      {12345, text::ByteUnits::decimal, "12.3 KB"},
      {4000000, text::ByteUnits::decimal, "4.0 MB"},
      {5000000000000000ull, text::ByteUnits::decimal, "5000.0 TB"},
      // The update download: powers of 1024, two decimals.
      {0, text::ByteUnits::binary, "0 B"},
      {1023, text::ByteUnits::binary, "1023 B"},
      {1536, text::ByteUnits::binary, "1.50 KiB"},
      {5ull << 30, text::ByteUnits::binary, "5.00 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::format_bytes(c.bytes, c.units), c.expected) << c.bytes;
}

// A lone lead byte, a byte that can never start a sequence, an overlong form and a surrogate all
// make the whole text invalid, while empty text is valid. For example, c0 af would decode to '/'
// in two bytes, and ed a0 80 to U+D800.
TEST(Utf8, ValidatesWholeTexts) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"h\xc3\xa9llo", true},
      {"\xf0\x9f\xaa\x9e", true},
      {"\xc3", false},
      {"\xff", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe0\x80\xaf", false},      // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
}

TEST(Utf8, LeadingSequenceAndReplacement) {
  // Only the first sequence is measured, so the '!' after it does not count. A cut sequence gives
  // 0 here, while leading() still reports how many bytes belong to it.
  EXPECT_EQ(utf8::sequence_length("\xe2\x82\xac!"), 3u);
  EXPECT_EQ(utf8::sequence_length("\xe2\x82"), 0u);
  EXPECT_EQ(utf8::leading("\xe2\x82").length, 2u);  // the start of a sequence, cut short
  EXPECT_FALSE(utf8::leading("\xe2\x82").complete);
  EXPECT_EQ(utf8::leading("a").length, 1u);
  // ef bf bd is U+FFFD, the replacement character. The literals around "b" are split because b is
  // a hex digit and would otherwise be read as part of the \x escape.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // one replacement for the cut sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: each byte alone
  };
  for (const auto& [raw, replaced] : cases) EXPECT_EQ(utf8::with_replacement(raw), replaced);
}

// The last '@' ends the userinfo, so colons before it never count as a port separator. An empty
// port ("host:") is distinct from no port at all.
TEST(Authority, SplitsUserHostAndPort) {
  const struct {
    const char* text;
    bool ok;
    const char* userinfo;  // nullptr: none
    const char* host;
    bool bracketed;
    const char* port;  // nullptr: none
  } cases[] = {
      {"example.com", true, nullptr, "example.com", false, nullptr},
      {"example.com:8443", true, nullptr, "example.com", false, "8443"},
      {"user:pw@proxy:3128", true, "user:pw", "proxy", false, "3128"},
      {"a@b@host", true, "a@b", "host", false, nullptr},
      {"[::1]:80", true, nullptr, "::1", true, "80"},
      {"[::1]", true, nullptr, "::1", true, nullptr},
      {"host:", true, nullptr, "host", false, ""},
      {"a:b:80", true, nullptr, "a", false, "b:80"},  // an unbracketed host ends at the first ':'
      {"[::1", false, nullptr, "", false, nullptr},
      {"[::1]x", false, nullptr, "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = authority::split(c.text);
    ASSERT_EQ(parts.has_value(), c.ok);
    // Rows expected to fail end here, since there are no parts to read; their remaining columns
    // are only filler.
    if (!parts) continue;
    EXPECT_EQ(parts->userinfo.has_value(), c.userinfo != nullptr);
    EXPECT_EQ(parts->userinfo.value_or("<none>"), c.userinfo != nullptr ? c.userinfo : "<none>");
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->bracketed, c.bracketed);
    EXPECT_EQ(parts->port.has_value(), c.port != nullptr);
    EXPECT_EQ(parts->port.value_or("<none>"), c.port != nullptr ? c.port : "<none>");
  }
  EXPECT_EQ(authority::split("[::1").error(), authority::Fault::unclosed_bracket);
  EXPECT_EQ(authority::split("[::1]x").error(), authority::Fault::text_after_bracket);
  EXPECT_EQ(authority::of_url("host:1/path?q#f"), "host:1");
  EXPECT_EQ(authority::strip_brackets("[::1]"), "::1");
  EXPECT_EQ(authority::strip_brackets("::1"), "::1");
  // Empty brackets hold no host, so they are returned unchanged.
  EXPECT_EQ(authority::strip_brackets("[]"), "[]");
}

// One case for each length from one to four bytes. For c3 a9, the payload bits give (3 << 6) |
// 0x29 = 0xe9.
TEST(Utf8, CodePointsOfEachLength) {
  EXPECT_EQ(utf8::code_point("A"), U'A');
  EXPECT_EQ(utf8::code_point("\xc3\xa9"), U'\u00e9');
  EXPECT_EQ(utf8::code_point("\xe2\x80\xae"), U'\u202e');
  EXPECT_EQ(utf8::code_point("\xf0\x9f\xaa\x9e"), U'\U0001fa9e');
}
