// Device codes and sessions: random tokens, digests, expiry and the state file.
#include "devserver/account_state.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "zelvane_core/files.hpp"
#include "zelvane_core/json_fields.hpp"
#include "zelvane_core/openssl.hpp"

namespace devserver {
namespace {
using nlohmann::json;
namespace json_fields = zelvane_core::json_fields;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using zelvane_core::openssl::sha256_hex;

// 256 bits, which random_token writes as 43 characters.
constexpr std::size_t k_token_bytes = 32;
// Octal: the owner may read and write the state file, nobody else may do either.
constexpr mode_t k_state_mode = 0600;
// User codes avoid vowels and look-alike letters, as RFC 8628 suggests.
constexpr std::string_view k_user_code_letters = "BCDFGHJKLMNPQRSTVWXZ";
constexpr std::string_view k_user_code_digits = "0123456789";
// Decided or expired codes are remembered this long, so late polls get a clear answer.
constexpr std::chrono::hours k_code_memory{1};

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Throwing keeps the zero-filled buffer from ever being used as a token.
    throw std::runtime_error("the random generator failed");
  }
  return bytes;
}

// Unpadded base64url text of fresh random bytes.
std::string random_token() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto bytes = random_bytes(k_token_bytes);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    // Old bits are simply shifted out at the top. At most 4 bits are left over from the previous
    // byte, so no more than 12 count at a time, and the 0x3F mask hides the stale ones above them.
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 0x3F];
    }
  }
  // The bits that do not fill a group of six are padded with zeros on the right: 32 bytes are 256
  // bits, that is 42 full characters and 4 bits, which become the 43rd character.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

// Four letters, a dash and four digits, such as HBCD-2345: a byte of 45 gives 45 % 20 = 5, the
// letter H. The code may already be in use; start_device_authorization checks that.
// normalise_user_code must keep producing this same shape, or typed codes will no longer be found.
std::string random_user_code() {
  const auto bytes = random_bytes(8);
  std::string code;
  for (int i = 0; i < 4; ++i) code += k_user_code_letters[bytes[i] % k_user_code_letters.size()];
  code += '-';
  for (int i = 4; i < 8; ++i) code += k_user_code_digits[bytes[i] % k_user_code_digits.size()];
  return code;
}

// One stored session as the state file holds it.
struct StoredSession {
  // Hex SHA-256 digests stand in for both tokens, so the state file cannot be used to sign in as
  // someone.
  std::string access_digest;
  std::string refresh_digest;
  std::string account_id;
  std::int64_t expires_unix = 0;
};

// Mirrors the file's outer object, so that the field table in read_sessions has a member to decode
// the list into.
struct StoredState {
  std::vector<StoredSession> sessions;
};

// All four members are required: an entry that lacks one is an error, not a session with gaps.
json_fields::Result<void> read_session(const json_fields::Node& node, StoredSession& out) {
  using json_fields::into;
  using json_fields::Presence;
  static const json_fields::Field<StoredSession> fields[] = {
      {{"access_token_sha256"}, Presence::required, into<StoredSession, &StoredSession::access_digest>},
      {{"refresh_token_sha256"}, Presence::required, into<StoredSession, &StoredSession::refresh_digest>},
      {{"account_id"}, Presence::required, into<StoredSession, &StoredSession::account_id>},
      {{"expires_unix"}, Presence::required, into<StoredSession, &StoredSession::expires_unix>},
  };
  return json_fields::decode_into<StoredSession>(node, "Session", fields, out, json_fields::k_like_library);
}

json_fields::Result<void> read_session_list(const json_fields::Node& node, StoredState& out) {
  return json_fields::read_array(node, out.sessions, read_session);
}

std::expected<std::vector<StoredSession>, std::string> read_sessions(std::string_view text) {
  static const json_fields::Field<StoredState> fields[] = {
      {{"sessions"}, json_fields::Presence::required, read_session_list}};
  auto document = json_fields::parse(text);
  if (!document) return std::unexpected(document.error().text());
  auto state = json_fields::decode<StoredState>(*document, "State", fields, json_fields::k_like_library);
  if (!state) return std::unexpected(state.error().text());
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the list would be copied.
  return std::move(state->sessions);
}

}  // namespace

// Only sessions are restored. Device codes live in memory, so a login still waiting for approval
// has to start over after a restart.
std::expected<std::shared_ptr<AccountState>, std::string> AccountState::open(Settings settings) {
  std::shared_ptr<AccountState> state(new AccountState(std::move(settings)));
  auto text = zelvane_core::files::read_file(state->settings_.state_file);
  if (!text) {
    // No file yet is the normal first start, with no sessions. Any other read error, like an
    // invalid file below, must fail here: the next save rewrites the whole file from memory and
    // would wipe the sessions that were not loaded.
    if (text.error().is_not_found()) return state;
    return std::unexpected("cannot read " + state->settings_.state_file.string() + ": " + text.error().text());
  }
  auto sessions = read_sessions(*text);
  if (!sessions) {
    return std::unexpected("invalid state file " + state->settings_.state_file.string() + ": " + sessions.error());
  }
  // Expired sessions are loaded as well; they are refused when used, not filtered here. Should an
  // access digest occur twice, emplace keeps the first entry.
  for (auto& entry : *sessions) {
    Session session{std::move(entry.refresh_digest), std::move(entry.account_id),
                    system_clock::time_point(std::chrono::seconds(entry.expires_unix))};
    state->sessions_.emplace(std::move(entry.access_digest), std::move(session));
  }
  return state;
}

// The caller holds mutex_. The file is rewritten in full from sessions_, so callers change the map
// first, and undo that change themselves when this fails.
std::expected<void, std::string> AccountState::save_locked() const {
  json sessions = json::array();
  for (const auto& [access_digest, session] : sessions_) {
    // Expiry is stored in whole seconds, so a reloaded session may end up to a second earlier than
    // the one in memory.
    sessions.push_back(
        {{"access_token_sha256", access_digest},
         {"refresh_token_sha256", session.refresh_digest},
         {"account_id", session.account_id},
         {"expires_unix",
          std::chrono::duration_cast<std::chrono::seconds>(session.expires.time_since_epoch()).count()}});
  }
  const json doc = {{"sessions", sessions}};
  auto written = zelvane_core::files::write_file_atomic(settings_.state_file, doc.dump(2), k_state_mode);
  if (!written) return std::unexpected("cannot write " + settings_.state_file.string() + ": " + written.error().text());
  return {};
}

// Removes a code from both maps, which must always change together. The order matters: the user
// code is read from the entry that the second line destroys. The iterator is invalid afterwards.
void AccountState::erase_code_locked(std::map<std::string, PendingCode>::iterator code) {
  device_by_user_code_.erase(code->second.user_code);
  codes_.erase(code);
}

// Looks at time alone, whatever the status, so an approved code that is never polled goes too.
// With a lifetime of 600 s, a code is dropped once it is more than 4200 s old. The successor is
// taken before the erase, which invalidates the current iterator.
void AccountState::forget_stale_codes_locked() {
  const auto now = steady_clock::now();
  for (auto it = codes_.begin(); it != codes_.end();) {
    const auto next = std::next(it);
    if (it->second.expires + k_code_memory < now) erase_code_locked(it);
    it = next;
  }
}

// Does nothing below the cap. At the cap, all ended codes are given up at once, and the result is
// false if the remaining live ones still fill it.
bool AccountState::make_room_locked() {
  if (codes_.size() < settings_.max_pending_codes) return true;
  // Denied and expired codes are only kept to answer late polls clearly;
  // approved ones still wait for their device's poll.
  const auto now = steady_clock::now();
  for (auto it = codes_.begin(); it != codes_.end();) {
    const auto next = std::next(it);
    const auto status = it->second.status;
    // The third case is needed because a code turns from pending to expired only when somebody
    // asks about it; one that nobody looked at still says pending.
    const bool ended = status == CodeStatus::denied || status == CodeStatus::expired ||
                       (status == CodeStatus::pending && now >= it->second.expires);
    if (ended) erase_code_locked(it);
    it = next;
  }
  return codes_.size() < settings_.max_pending_codes;
}

// Makes what people type comparable with the stored form: "hbcd 2345" and "HBCD2345" both become
// "HBCD-2345". Text without exactly eight letters and digits gets no dash and so matches no code.
// The unsigned char matters, as isalnum is undefined for negative values.
std::string AccountState::normalise_user_code(const std::string& text) {
  std::string bare;
  for (unsigned char c : text) {
    if (std::isalnum(c)) bare += static_cast<char>(std::toupper(c));
  }
  if (bare.size() == 8) bare.insert(4, "-");
  return bare;
}

// Goes from user code to device code to entry. The caller holds mutex_, and must not use the
// pointer after releasing it or erasing the code.
AccountState::PendingCode* AccountState::find_by_user_code_locked(const std::string& user_code) {
  const auto device = device_by_user_code_.find(normalise_user_code(user_code));
  if (device == device_by_user_code_.end()) return nullptr;
  const auto code = codes_.find(device->second);
  return code == codes_.end() ? nullptr : &code->second;
}

std::expected<AccountState::DeviceCode, AccountState::CodeRefusal> AccountState::start_device_authorization(
    const std::string& address) {
  std::lock_guard lock(mutex_);
  // This is where codes past their memory time are cleaned up; no timer does it. The address cap
  // is tested before make_room_locked, so a client at its own limit cannot push out other clients'
  // ended codes.
  forget_stale_codes_locked();
  if (!address.empty()) {
    // Codes still waiting for approval count; used, denied and expired ones do not.
    const auto now = steady_clock::now();
    std::size_t waiting = 0;
    for (const auto& [device, code] : codes_) {
      if (code.address == address && code.status == CodeStatus::pending && now < code.expires) ++waiting;
    }
    // With a cap of 100, the request that finds 99 waiting codes is served and the one that finds
    // 100 is refused.
    if (waiting >= settings_.max_pending_codes_per_address) return std::unexpected(CodeRefusal::address_full);
  }
  if (!make_room_locked()) return std::unexpected(CodeRefusal::server_full);
  DeviceCode out;
  out.device_code = random_token();
  do {
    out.user_code = random_user_code();
  } while (device_by_user_code_.contains(out.user_code));
  PendingCode pending;
  pending.user_code = out.user_code;
  pending.address = address;
  // Codes expire by the steady clock, so setting the system time does not affect them. Sessions
  // use the system clock, because their expiry has to keep its meaning in the file after a
  // restart.
  pending.expires = steady_clock::now() + settings_.device_code_ttl;
  // The code is born approved, so the device's first poll already gets a session.
  if (settings_.auto_approve_account) {
    pending.status = CodeStatus::approved;
    pending.account_id = *settings_.auto_approve_account;
  }
  codes_.emplace(out.device_code, std::move(pending));
  device_by_user_code_.emplace(out.user_code, out.device_code);
  return out;
}

std::expected<AccountState::PollResult, std::string> AccountState::poll(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  PollResult result;
  const auto it = codes_.find(device_code);
  // An unknown code, including one already redeemed, gets the untouched default result and not an
  // error; errors are kept for a failed save.
  if (it == codes_.end()) return result;
  PendingCode& code = it->second;
  // Only pending codes expire. One approved in time can still be redeemed after its expiry, until
  // forget_stale_codes_locked removes it.
  if (code.status == CodeStatus::pending && steady_clock::now() >= code.expires) code.status = CodeStatus::expired;
  switch (code.status) {
    case CodeStatus::pending: result.status = PollStatus::pending; return result;
    case CodeStatus::denied: result.status = PollStatus::denied; return result;
    case CodeStatus::expired: result.status = PollStatus::expired; return result;
    case CodeStatus::unknown: return result;
    case CodeStatus::approved: break;
  }
  IssuedSession issued;
  issued.access_token = random_token();
  issued.refresh_token = random_token();
  issued.account_id = code.account_id;
  issued.expires = system_clock::now() + settings_.token_ttl;
  const auto access_digest = sha256_hex(issued.access_token);
  // Keyed by the access token's digest, so checking a token is one lookup. The plain tokens leave
  // only through the result.
  sessions_[access_digest] = Session{sha256_hex(issued.refresh_token), issued.account_id, issued.expires};
  // The session must be on disk before the code is consumed. If saving fails, the session is taken
  // back and the code stays approved, so a later poll can try again with new tokens.
  if (auto saved = save_locked(); !saved) {
    sessions_.erase(access_digest);
    return std::unexpected(saved.error());
  }
  erase_code_locked(it);  // consumed: a second poll finds nothing
  result.status = PollStatus::approved;
  result.session = std::move(issued);
  return result;
}

AccountState::CodeStatus AccountState::user_code_status(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  PendingCode* code = find_by_user_code_locked(user_code);
  if (code == nullptr) return CodeStatus::unknown;
  // The change is written back to the entry, so asking for the status is not a pure read and needs
  // the lock.
  if (code->status == CodeStatus::pending && steady_clock::now() >= code->expires) code->status = CodeStatus::expired;
  return code->status;
}

// Returns the status after the call, not whether this call set it: approving a code that was
// denied earlier returns denied.
AccountState::CodeStatus AccountState::decide(const std::string& user_code, bool approve,
                                              const std::string& account_id) {
  std::lock_guard lock(mutex_);
  PendingCode* code = find_by_user_code_locked(user_code);
  if (code == nullptr) return CodeStatus::unknown;
  if (code->status == CodeStatus::pending && steady_clock::now() >= code->expires) code->status = CodeStatus::expired;
  // The first decision is final; only a code still pending can be approved or denied.
  if (code->status != CodeStatus::pending) return code->status;
  code->status = approve ? CodeStatus::approved : CodeStatus::denied;
  if (approve) code->account_id = account_id;
  return code->status;
}

std::string AccountState::new_page_token(const std::string& user_code) {
  constexpr std::size_t k_tokens_per_code = 8;  // pages of one code open at once
  std::lock_guard lock(mutex_);
  PendingCode* code = find_by_user_code_locked(user_code);
  if (code == nullptr) return {};
  // Opening a ninth page for a code makes the token of the oldest page invalid.
  if (code->page_tokens.size() >= k_tokens_per_code) code->page_tokens.erase(code->page_tokens.begin());
  code->page_tokens.push_back(random_token());
  return code->page_tokens.back();
}

bool AccountState::page_token_valid(const std::string& user_code, const std::string& token) {
  std::lock_guard lock(mutex_);
  const PendingCode* code = find_by_user_code_locked(user_code);
  // new_page_token returns an empty string for an unknown code, so an empty token must never pass.
  // A valid token is not used up by the check.
  if (code == nullptr || token.empty()) return false;
  return std::find(code->page_tokens.begin(), code->page_tokens.end(), token) != code->page_tokens.end();
}

std::optional<std::string> AccountState::account_for_access_token(const std::string& access_token) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(sha256_hex(access_token));
  // An expired session is refused but stays in the map and in the file.
  if (it == sessions_.end() || system_clock::now() >= it->second.expires) return std::nullopt;
  return it->second.account_id;
}

std::expected<bool, std::string> AccountState::revoke(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  const std::string digest = sha256_hex(refresh_token);
  // Sessions are keyed by access digest, so finding one by its refresh token takes a scan over all
  // of them.
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&digest](const auto& entry) { return entry.second.refresh_digest == digest; });
  if (it == sessions_.end() || system_clock::now() >= it->second.expires) return false;
  // Copies, because erase destroys the entry and a failed save has to put it back. Otherwise the
  // session would be gone in memory but return from the file at the next start.
  const Session removed = it->second;
  const std::string access_digest = it->first;
  sessions_.erase(it);
  if (auto saved = save_locked(); !saved) {
    sessions_.emplace(access_digest, removed);
    return std::unexpected(saved.error());
  }
  return true;
}

}  // namespace devserver
