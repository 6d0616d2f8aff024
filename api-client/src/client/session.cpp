// Reading credentials.json once into a Session, and the rules every reader of
// the stored session follows.
#include "api_client/session.hpp"

#include "api_client/client.hpp"
#include "api_client/credentials.hpp"
#include "api_client/origin.hpp"
#include "api_client/records.hpp"
#include "api_client/rfc3339.hpp"
#include "mtls_utils/folder_trust.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::session {
namespace fs = std::filesystem;

namespace {
// Turns credentials.json into a Session that records either the values or the reason they could
// not be read. The file is decoded twice: loosely, for the expiry, refresh token and origin, and
// strictly, for the typed credentials, so the loose values remain usable when the strict reader
// refuses the file. Callers load once, then ask check_current, creds or origin_refusal, and
// session_error turns a failure text into an error that fits the state. Token copies are wiped
// when a session is moved from, overwritten or destroyed.
constexpr std::string_view k_expired_text = "Session revoked or expired";

void wipe_optional(std::optional<std::string>& text) {
  if (text) zelvane_core::files::secure_wipe(*text);
}
}  // namespace

// Takes the text by reference because it wipes the caller's buffer on both paths; the caller must
// not use it afterwards.
Session Session::from_text(fs::path dir, std::string& text) {
  Session session;
  session.dir_ = std::move(dir);
  auto value = records::parse_value(text);
  if (!value) {
    // Each reader keeps its own text for a file that is no JSON.
    session.state_ = State::not_json;
    // Reported by read_failure, while creds reports the text kept in typed_ below.
    session.json_error_ = std::move(value.error());
    // Run only for its own error text, and before the wipe, since it needs the original bytes.
    auto typed = models::parse_stored_creds(text);
    zelvane_core::files::secure_wipe(text);
    session.typed_ = std::unexpected("Failed to parse credentials: " + (typed ? std::string() : typed.error()));
    return session;
  }
  session.state_ = State::read;
  const auto* expires = credentials::member(*value, "expires");
  if (expires != nullptr && expires->is_string()) session.expires_ = expires->get<std::string>();
  // The order of the keys matters: if the first spelling is present but holds a number, the loop
  // stops and refresh_token_ stays empty, even if the second spelling holds a string.
  for (const auto key : k_refresh_token_keys) {
    const auto* token = credentials::member(*value, key);
    if (token == nullptr) continue;
    if (token->is_string()) session.refresh_token_ = token->get<std::string>();
    break;  // the first spelling present decides, whatever its value
  }
  // Presence and value are kept apart, so that an origin that is not a string is not mistaken for
  // a missing one, which would stand for the built-in API.
  if (const auto* recorded = credentials::member(*value, origin::k_origin_key)) {
    session.origin_recorded_ = true;
    if (recorded->is_string()) session.origin_ = recorded->get<std::string>();
  }
  // The untyped copy holds the tokens too.
  if (value->is_object()) {
    for (auto& [key, member] : value->items()) {
      // get_ref reaches the string inside the JSON value; get would wipe a mere copy.
      if (member.is_string()) zelvane_core::files::secure_wipe(member.get_ref<std::string&>());
    }
  }
  // Must come before the wipe of the text it parses.
  auto typed = models::parse_stored_creds(text);
  zelvane_core::files::secure_wipe(text);
  if (typed) {
    session.typed_ = std::move(*typed);
  } else {
    // The state stays read: only creds fails, while the expiry check and refresh_token still work.
    session.typed_ = std::unexpected("Failed to parse credentials: " + typed.error());
  }
  return session;
}

boost::asio::awaitable<Session> Session::load() {
  // Runs through run_blocking so that the file access does not hold up the coroutine's executor.
  auto read = [] {
    Session session;
    auto dir = credentials::app_dir();
    if (!dir) return session;
    auto text = zelvane_core::files::read_file(*dir / credentials::k_credentials_file);
    // from_text wipes this buffer, so the raw file content does not outlive the call.
    if (text) return from_text(*dir, *text);
    session.dir_ = *dir;
    if (text.error().is_not_found()) {
      session.state_ = State::missing;
    } else {
      session.state_ = State::unreadable;
      session.read_error_ = text.error();
    }
    return session;
  };
  co_return co_await zelvane_core::async::run_blocking(std::move(read));
}

Session::Session(Session&& other) noexcept
    : state_(other.state_),
      dir_(std::move(other.dir_)),
      read_error_(std::move(other.read_error_)),
      json_error_(std::move(other.json_error_)),
      expires_(std::move(other.expires_)),
      refresh_token_(std::move(other.refresh_token_)),
      origin_recorded_(other.origin_recorded_),
      origin_(std::move(other.origin_)),
      typed_(std::move(other.typed_)) {
  // A moved-from optional still holds a string, and a short string may leave its characters
  // behind, so the source is wiped as well.
  other.wipe();
}

Session& Session::operator=(Session&& other) noexcept {
  // Without this test, assigning a session to itself would wipe its own tokens.
  if (this != &other) {
    // The old tokens are wiped first, because the assignments below may release their memory.
    wipe();
    state_ = other.state_;
    dir_ = std::move(other.dir_);
    read_error_ = std::move(other.read_error_);
    json_error_ = std::move(other.json_error_);
    expires_ = std::move(other.expires_);
    refresh_token_ = std::move(other.refresh_token_);
    origin_recorded_ = other.origin_recorded_;
    origin_ = std::move(other.origin_);
    typed_ = std::move(other.typed_);
    other.wipe();
  }
  return *this;
}

Session::~Session() {
  wipe();
}

// Covers both places that hold tokens: the loosely read refresh token and the typed credentials.
// It may run more than once on the same object, as it does for a moved-from session that is later
// destroyed.
void Session::wipe() {
  wipe_optional(refresh_token_);
  if (typed_) {
    zelvane_core::files::secure_wipe(typed_->access_token);
    wipe_optional(typed_->refresh_token);
  }
}

std::optional<std::string> Session::read_failure() const {
  switch (state_) {
    case State::no_config_dir: return "Could not locate config directory";
    case State::missing: return "Not logged in: no credentials found";
    case State::unreadable: return "Failed to read credentials: " + read_error_.text();
    case State::not_json: return "Failed to parse credentials: " + json_error_;
    case State::read: break;
  }
  return std::nullopt;
}

std::expected<std::reference_wrapper<const models::StoredCreds>, std::string> Session::creds() const {
  // A file that is not JSON skips read_failure, so that the caller gets the typed reader's text
  // from typed_.
  if (state_ != State::not_json) {
    if (auto failed = read_failure()) return std::unexpected(std::move(*failed));
  }
  if (!typed_) return std::unexpected(typed_.error());
  return std::cref(*typed_);
}

// A missing or unparsable expiry counts as expired, and so does one equal to now, because the
// instant must lie strictly later.
std::expected<void, std::string> Session::check_current(std::chrono::system_clock::time_point now) const {
  if (auto failed = read_failure()) return std::unexpected(std::move(*failed));
  if (expires_) {
    const auto instant = rfc3339::parse(*expires_);
    if (instant && *instant > rfc3339::Instant::from(now)) return {};
  }
  return std::unexpected(std::string(k_expired_text));
}

std::optional<std::string> Session::origin_refusal(std::string_view base_url) const {
  // A recorded origin that is not text matches nothing.
  const std::optional<std::string> recorded =
      origin_recorded_ ? std::optional<std::string>(origin_.value_or("(unreadable)")) : std::nullopt;
  // Passing no value means that no origin was recorded; the placeholder text makes an unreadable
  // one differ from every real origin.
  return origin::origin_mismatch(recorded, base_url);
}

error::Error session_error(const Session& session, std::string text) {
  using Kind = error::Error::Kind;
  Kind kind = Kind::credentials_invalid;
  switch (session.state()) {
    case Session::State::no_config_dir: kind = Kind::no_config_dir; break;
    case Session::State::missing: kind = Kind::not_logged_in; break;
    case Session::State::unreadable: kind = Kind::credentials_unreadable; break;
    case Session::State::not_json: kind = Kind::credentials_invalid; break;
    // In this state the wording selects the kind, so check_current must keep returning exactly
    // k_expired_text.
    case Session::State::read: kind = text == k_expired_text ? Kind::session_expired : Kind::credentials_invalid; break;
  }
  return error::Error::make(kind, std::move(text));
}

std::expected<void, std::string> secure_app_folder() {
  static constexpr std::string_view secrets[] = {credentials::k_credentials_file};
  return mtls_utils::folder_trust::secure_app_folder(secrets);
}

// The folder is taken by value and moved into the closure, so the work does not depend on the
// caller's session.
boost::asio::awaitable<void> remove_session_files(fs::path dir) {
  auto remove_files = [dir = std::move(dir)] {
    // Failures are dropped, and each removal is tried whatever became of the other.
    std::error_code ignored;
    fs::remove(dir / credentials::k_credentials_file, ignored);
    fs::remove(dir / credentials::k_ca_file, ignored);
  };
  co_await zelvane_core::async::run_blocking(std::move(remove_files));
}

}  // namespace api_client::session
