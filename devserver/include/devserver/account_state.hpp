// The account side's changing state: pending device codes (in memory) and
// sessions (kept in the data folder, so a restart loses none). Tokens are
// random and only their SHA-256 digests are stored. Safe to use from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

class AccountState {
 public:
  struct Settings {
    std::filesystem::path state_file;                 // sessions, rewritten atomically on every change
    std::chrono::seconds device_code_ttl{600};        // lifetime of a device code
    std::chrono::seconds token_ttl{30 * 24 * 3600};   // lifetime of a session (negative = born expired)
    std::optional<std::string> auto_approve_account;  // approve every new code for this account at once
    std::size_t max_pending_codes = 1000;             // device codes kept at once
    std::size_t max_pending_codes_per_address = 100;  // codes waiting for approval for one client address
  };

  // Loads the sessions of `settings.state_file` (none when it does not exist).
  static std::expected<std::shared_ptr<AccountState>, std::string> open(Settings settings);

  // A new device code and its short user code (e.g. "WXYZ-1234").
  struct DeviceCode {
    std::string device_code;
    std::string user_code;
  };
  // Why no code was made: every slot is taken, or the client's address holds its share.
  enum class CodeRefusal { server_full, address_full };
  // A code for a client at `address` (empty: not counted per address);
  // refused when max_pending_codes codes are kept already, or when that
  // address has max_pending_codes_per_address codes waiting for approval.
  std::expected<DeviceCode, CodeRefusal> start_device_authorization(const std::string& address = {});

  // A session handed out once an approved device code is polled.
  struct IssuedSession {
    std::string access_token;
    std::string refresh_token;
    std::string account_id;
    std::chrono::system_clock::time_point expires;
  };
  enum class PollStatus { pending, approved, denied, expired, unknown };
  struct PollResult {
    PollStatus status = PollStatus::unknown;
    std::optional<IssuedSession> session;  // set when approved; the code is consumed
  };
  // The state of `device_code`; an approved code yields a new session once.
  std::expected<PollResult, std::string> poll(const std::string& device_code);

  enum class CodeStatus { pending, approved, denied, expired, unknown };
  // The state of the device code with this user code (any case, dash optional).
  CodeStatus user_code_status(const std::string& user_code);
  // Approves (for `account_id`) or denies a pending code; the code's state after the call.
  CodeStatus decide(const std::string& user_code, bool approve, const std::string& account_id);

  // A fresh random token for one rendering of the approval page of this user
  // code; its form must send it back. Empty when no such code is known.
  std::string new_page_token(const std::string& user_code);
  // True when `token` was handed out for a page of this user code.
  bool page_token_valid(const std::string& user_code, const std::string& token);

  // The account of a live session's access token.
  std::optional<std::string> account_for_access_token(const std::string& access_token);
  // Ends the session of `refresh_token`; false when no live session has it.
  std::expected<bool, std::string> revoke(const std::string& refresh_token);

  // The user code as stored: upper case with the dash, e.g. "wxyz1234" -> "WXYZ-1234".
  static std::string normalise_user_code(const std::string& text);

 private:
  struct PendingCode {
    std::string user_code;
    std::chrono::steady_clock::time_point expires;
    CodeStatus status = CodeStatus::pending;
    std::string account_id;
    std::vector<std::string> page_tokens;  // the latest few, newest last
    std::string address;                   // of the client that asked for it
  };
  struct Session {
    std::string refresh_digest;
    std::string account_id;
    std::chrono::system_clock::time_point expires;
  };

  explicit AccountState(Settings settings) : settings_(std::move(settings)) {}
  std::expected<void, std::string> save_locked() const;
  void forget_stale_codes_locked();
  // Makes room for one more code by forgetting decided and expired ones; false when still full.
  bool make_room_locked();
  void erase_code_locked(std::map<std::string, PendingCode>::iterator code);
  PendingCode* find_by_user_code_locked(const std::string& user_code);

  Settings settings_;
  std::mutex mutex_;
  std::map<std::string, PendingCode> codes_;                // by device code
  std::map<std::string, std::string> device_by_user_code_;  // user code -> device code
  std::map<std::string, Session> sessions_;                 // by access-token digest
};

}  // namespace devserver
