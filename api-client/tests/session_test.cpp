// The stored session as one value: what each kind of file gives every reader,
// and that the text and tokens do not outlive their use.
#include "api_client/session.hpp"

#include "api_client/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using api_client::Session;
using State = Session::State;

namespace {

bool all_zero(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

}  // namespace

TEST(Session, EveryReaderSeesTheSameFileThroughOneValue) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string text;
    State state;
    bool typed;
    bool current;  // the session check now
    std::optional<std::string> refresh;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires":"2999-01-01T00:00:00Z"})", State::read, true, true, "r"},
      {R"({"token":"a","refreshToken":"c","refresh_token":"s"})", State::read, true, false, "s"},
      {R"({"refreshToken":"c"})", State::read, false, false, "c"},  // logout still finds it
      {R"({"access_token":"a","refresh_token":null,"refreshToken":"c"})", State::read, true, false, std::nullopt},
      {R"({"access_token":5,"expires":"2999-01-01T00:00:00Z"})", State::read, false, true, std::nullopt},
      {"{", State::not_json, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    const auto session = Session::from_text("/nowhere", text);
    EXPECT_TRUE(all_zero(text)) << "the file's text is wiped once read";
    EXPECT_EQ(session.state(), c.state);
    EXPECT_TRUE(session.present());
    EXPECT_EQ(session.creds().has_value(), c.typed);
    EXPECT_EQ(session.check_current(now).has_value(), c.current);
    EXPECT_EQ(session.refresh_token(), c.refresh);
    if (session.creds()) {
      EXPECT_EQ(session.creds()->get().refresh_token, c.refresh) << "one rule for both views";
    }
  }
}

TEST(Session, FailuresKeepEachReadersText) {
  std::string not_json = "{";
  const auto broken = Session::from_text("/nowhere", not_json);
  ASSERT_TRUE(broken.read_failure());
  EXPECT_TRUE(broken.read_failure()->starts_with("Failed to parse credentials: ")) << *broken.read_failure();
  EXPECT_TRUE(broken.creds().error().starts_with("Failed to parse credentials: ")) << broken.creds().error();

  std::string untyped = R"({"refreshToken":"c"})";
  const auto partial = Session::from_text("/nowhere", untyped);
  EXPECT_EQ(partial.creds().error(), "Failed to parse credentials: missing field `access_token`");
  EXPECT_EQ(partial.check_current(std::chrono::system_clock::now()).error(), "Session revoked or expired");
}

TEST(Session, MovedFromValueHoldsNoToken) {
  std::string text = R"({"access_token":"secret-a","refresh_token":"secret-r"})";
  auto first = Session::from_text("/nowhere", text);
  Session second = std::move(first);
  EXPECT_EQ(second.creds()->get().access_token, "secret-a");
  EXPECT_EQ(second.refresh_token(), "secret-r");
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from value is checked on purpose
  EXPECT_FALSE(first.refresh_token() && !all_zero(*first.refresh_token()));
}

TEST(Session, OriginRules) {
  std::string recorded = R"({"access_token":"a","api_origin":"http://127.0.0.1:80"})";
  const auto mine = Session::from_text("/nowhere", recorded);
  EXPECT_FALSE(mine.origin_refusal("http://127.0.0.1/api/v1"));
  EXPECT_TRUE(mine.origin_refusal("http://127.0.0.2/api/v1"));

  std::string unrecorded = R"({"access_token":"a"})";
  const auto old = Session::from_text("/nowhere", unrecorded);
  EXPECT_FALSE(old.origin_refusal(api_client::ApiClient::builtin_base_url()));
  const auto refused = old.origin_refusal("http://127.0.0.1:9/api/v1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "The stored session belongs to https://api.zelvane.example:443, but ZELVANE_API_URL points to "
            "http://127.0.0.1:9; its token is not sent there. Run `zelvane login` to sign in to http://127.0.0.1:9");

  std::string odd = R"({"access_token":"a","api_origin":5})";
  EXPECT_TRUE(Session::from_text("/nowhere", odd).origin_refusal(api_client::ApiClient::builtin_base_url()));
}
