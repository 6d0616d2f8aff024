// The credential store: the stored text form, its file, and the two untyped
// readers validate_session and load_cli_access_token.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "api_client/client.hpp"
#include "api_client/credentials.hpp"
#include "api_client/domains.hpp"
#include "client_fixtures.hpp"
#include "test_support/temp_home.hpp"

namespace {
using api_client_test::ClientHome;
using api_client_test::run_sync;
namespace fs = std::filesystem;

// An RFC 3339 text `offset` away from now, written in the given zone offset (minutes east of UTC).
std::string timestamp_from_now(std::chrono::seconds offset, int zone_minutes = 0) {
  // The zone shift is added to the instant, and the result is formatted as if it were UTC, which
  // yields the wall clock of that zone. At 12:00Z, an offset of 30 minutes and a zone of -120 give
  // 10:30-02:00, which is 12:30Z again.
  const auto instant = std::chrono::system_clock::now() + offset + std::chrono::minutes(zone_minutes);
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
  if (zone_minutes == 0) return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(t));
  // The sign is written on its own, so hours and minutes come from the magnitude: -90 gives
  // "-01:30", where dividing the signed number would put a minus on both parts.
  const int magnitude = std::abs(zone_minutes);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{:02}:{:02}", fmt::gmtime(t), zone_minutes < 0 ? '-' : '+', magnitude / 60,
                     magnitude % 60);
}

TEST(StoredForm, PrettyPrintedWithKeysInByteOrderAtEveryLevel) {
  const auto value =
      nlohmann::json::parse(R"({"user":{"name":"Zoë","id":"u1","email":"a@b"},"b":[],"a":{},"B":[1,2.5,-3,true,null],)"
                            R"("\u00e9":"x\u0001\"\\/\n","access_token":"t","n":{"z":{"y":[{}]}}})");
  const std::string expected = R"({
  "B": [
    1,
    2.5,
    -3,
    true,
    null
  ],
  "a": {},
  "access_token": "t",
  "b": [],
  "n": {
    "z": {
      "y": [
        {}
      ]
    }
  },
  "user": {
    "email": "a@b",
    "id": "u1",
    "name": "Zoë"
  },
  "é": "x\u0001\"\\/\n"
})";
  EXPECT_EQ(api_client::credentials::stored_form(value), expected);
  // Empty containers stay on one line, and the text has no newline at its end.
  EXPECT_EQ(api_client::credentials::stored_form(nlohmann::json::array()), "[]");
  EXPECT_EQ(api_client::credentials::stored_form("text"), "\"text\"");
}

TEST(StoredForm, FilesAreReplacedWholeAndCredentialsAreOwnerOnly) {
  const auto dir = test_support::make_temp_dir("store");
  // The first content is longer than the second, so writing over it without truncating would leave
  // its tail in the file.
  ASSERT_TRUE(api_client::credentials::write_credentials(dir, {{"access_token", "first"}, {"extra", "longer value"}}));
  ASSERT_TRUE(api_client::credentials::write_credentials(dir, {{"access_token", "second"}}));
  EXPECT_EQ(test_support::slurp(dir / "credentials.json"), "{\n  \"access_token\": \"second\"\n}");
  // The CRLF line ends must come through unchanged: the certificate is stored byte for byte, not
  // as text to be normalised.
  ASSERT_TRUE(api_client::credentials::write_ca_pem(dir, "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n"));
  EXPECT_EQ(test_support::slurp(dir / "ca.pem"), "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "credentials.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  // The two entries are credentials.json and ca.pem, though three writes were made.
  EXPECT_EQ(entries, 2u) << "no temporary files stay behind";
  fs::remove_all(dir);
}

struct ReaderCase {
  const char* name;
  std::optional<std::string> file;  // nothing = no credentials.json
  // The token loader's table marks success differently, with "=" followed by the token it expects.
  std::string expected;             // "" = success; else the error text or its prefix
};

void place(ClientHome& home, const std::optional<std::string>& file) {
  // No value and an empty string are different cases: the first leaves the file missing, the
  // second creates an empty one.
  if (!file) return;
  if (*file == "<directory>") {
    // A directory under the file's name exists but cannot be read as a file, which brings out the
    // read error instead of the "not logged in" one.
    fs::create_directories(home.app_dir() / "credentials.json");
  } else {
    home.write_credentials(*file);
  }
}

TEST(ValidateSession, AcceptsOnlyAnExpiryStrictlyInTheFuture) {
  // The two zone rows catch a reader that ignores the offset. Thirty minutes ahead at -02:00 shows
  // a wall clock 90 minutes behind UTC now, yet is valid; thirty minutes ago at +02:00 shows one
  // 90 minutes ahead, yet is expired. JSON that parses but holds no usable "expires" counts as
  // expired, while text that does not parse has its own error.
  const ReaderCase cases[] = {
      {"future", R"({"expires":")" + timestamp_from_now(std::chrono::hours(1)) + R"("})", ""},
      {"future, fractional with offset", R"({"expires":"2999-01-01T00:00:00.123456+05:00"})", ""},
      {"past, fractional", R"({"expires":"2001-01-01T00:00:00.999Z"})", "Session revoked or expired"},
      {"future in a zone behind UTC", R"({"expires":")" + timestamp_from_now(std::chrono::minutes(30), -120) + R"("})",
       ""},
      {"past in a zone ahead of UTC", R"({"expires":")" + timestamp_from_now(-std::chrono::minutes(30), 120) + R"("})",
       "Session revoked or expired"},
      {"one second ago", R"({"expires":")" + timestamp_from_now(-std::chrono::seconds(1)) + R"("})",
       "Session revoked or expired"},
      {"no expires", R"({"access_token":"a"})", "Session revoked or expired"},
      {"number", R"({"expires":4102444800})", "Session revoked or expired"},
      {"not a timestamp", R"({"expires":"tomorrow"})", "Session revoked or expired"},
      {"top-level array", R"([{"expires":"2999-01-01T00:00:00Z"}])", "Session revoked or expired"},
      {"top-level string", R"("2999-01-01T00:00:00Z")", "Session revoked or expired"},
      {"not JSON", "{expires", "Failed to parse credentials: "},
      {"empty file", "", "Failed to parse credentials: "},
      {"unreadable", "<directory>", "Failed to read credentials: "},
      {"missing", std::nullopt, "Not logged in: no credentials found"},
  };
  for (const auto& c : cases) {
    // A fresh home for each row keeps one row's file from reaching the next, which matters most
    // for the "missing" row.
    ClientHome home;
    place(home, c.file);
    // The test starts no server at this address; the expected outcomes follow from the credentials
    // file and the clock.
    const api_client::ApiClient client("http://127.0.0.1:9");
    const auto result = run_sync(client.validate_session());
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().text());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(result.error().text().starts_with(c.expected)) << c.name << ": " << result.error().text();
      // An expectation ending in ": " is a prefix, so some detail must follow it; a message that
      // stops at the colon fails.
      if (c.expected.ends_with(": ")) {
        EXPECT_GT(result.error().text().size(), c.expected.size()) << c.name;
      }
    }
  }
}

// The token loader reads through the one typed reader, so it accepts exactly
// the spellings the status and mirror commands accept ("access_token",
// "accessToken" or "token", one of them) and refuses what they refuse.
TEST(LoadCliAccessToken, AcceptsTheTypedReadersSpellings) {
  // Two spellings together count as the same field given twice, whichever comes first, and the
  // error names it `access_token` even when the other key is "token" or "accessToken".
  const ReaderCase cases[] = {
      {"access_token", R"({"access_token":"A"})", "=A"},
      {"token", R"({"token":"T"})", "=T"},
      {"accessToken only", R"({"accessToken":"X"})", "=X"},
      {"access_token with token", R"({"token":"T","access_token":"A"})",
       "Failed to parse credentials: duplicate field `access_token`"},
      {"access_token with accessToken", R"({"access_token":"A","accessToken":"X"})",
       "Failed to parse credentials: duplicate field `access_token`"},
      {"access_token not a string", R"({"access_token":5})", "Failed to parse credentials: "},
      {"no token at all", R"({"refresh_token":"r"})", "Failed to parse credentials: missing field `access_token`"},
      {"top-level array", R"(["access_token"])", "Failed to parse credentials: "},
      {"not JSON", "access_token=A", "Failed to parse credentials: "},
      {"missing", std::nullopt, "Not logged in: no credentials found"},
  };
  for (const auto& c : cases) {
    ClientHome home;
    place(home, c.file);
    const auto result = run_sync(api_client::domains::load_cli_access_token());
    if (c.expected.starts_with('=')) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      // Dropping the "=" leaves the token: "=A" expects "A".
      EXPECT_EQ(*result, c.expected.substr(1)) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(result.error().text().starts_with(c.expected)) << c.name << ": " << result.error().text();
      // text() is the bare message, and display() puts the general sentence in front of it.
      EXPECT_EQ(result.error().display(), "An unexpected error occurred: " + result.error().text());
    }
  }
}

TEST(LoadCliAccessToken, ReadersLeaveTheFileAsItWas) {
  ClientHome home;
  // Both readers must fail on this text: the expiry is past and the token is a number. Its
  // one-line layout differs from the stored form, so a reader that parsed and saved it again would
  // change the bytes compared below.
  const std::string text = R"({"expires":"2000-01-01T00:00:00Z", "token": 1})";
  home.write_credentials(text);
  const api_client::ApiClient client("http://127.0.0.1:9");
  EXPECT_FALSE(run_sync(client.validate_session()));
  EXPECT_FALSE(run_sync(api_client::domains::load_cli_access_token()));
  EXPECT_EQ(test_support::slurp(home.app_dir() / "credentials.json"), text);
}

}  // namespace
