// credentials.json and ca.pem: stored form, atomic writes and shared reads.
#include "api_client/credentials.hpp"

#include "api_client/records.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::credentials {
namespace fs = std::filesystem;
using zelvane_core::error::IoError;

namespace {
// Turns credential documents into stored text, writes them and the CA file into the application
// folder, and reads the credentials back. Both JSON readers take the same path:
// read_credentials_text loads the file through run_blocking and reports a status, read_failure
// turns a status other than read into a message, and only then is the text parsed. The raw text is
// wiped once parsing is over, whether or not it succeeded. The credentials file gets mode 0600
// because it holds tokens, so group and others get no access.
constexpr mode_t k_credentials_mode = 0600;
constexpr mode_t k_ca_mode = 0644;  // readable by all, writable by the owner only
constexpr int k_indent = 2;
}  // namespace

std::optional<fs::path> app_dir() {
  // One path rule for every file of the application folder.
  auto dir = mtls_utils::storage::get_app_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::string stored_form(const nlohmann::json& value) {
  // The library's object map is ordered by std::string's comparison, which is
  // byte order; invalid UTF-8 cannot occur because the reader refuses it.
  return value.dump(k_indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, IoError> write_credentials(const fs::path& dir, const nlohmann::json& value) {
  std::string text = stored_form(value);
  auto written = zelvane_core::files::write_file_atomic(dir / k_credentials_file, text, k_credentials_mode);
  // The result is taken first, so the serialized secrets are wiped after a failed write as well as
  // after a successful one. The caller's value is left as it was.
  zelvane_core::files::secure_wipe(text);
  return written;
}

std::expected<void, IoError> write_ca_pem(const fs::path& dir, std::string_view pem) {
  return zelvane_core::files::write_file_atomic(dir / k_ca_file, pem, k_ca_mode);
}

boost::asio::awaitable<ReadOutcome> read_credentials_text() {
  auto read = [] {
    ReadOutcome outcome;
    auto dir = app_dir();
    // Without a folder the outcome goes back untouched, so its initial status is what the callers
    // see.
    if (!dir) return outcome;
    outcome.dir = *dir;
    auto text = zelvane_core::files::read_file(*dir / k_credentials_file);
    if (text) {
      outcome.status = ReadOutcome::Status::read;
      outcome.text = std::move(*text);
    } else if (text.error().is_not_found()) {
      // An absent file is kept apart from one that cannot be read, because read_failure words the
      // first as not being logged in.
      outcome.status = ReadOutcome::Status::missing;
    } else {
      outcome.status = ReadOutcome::Status::unreadable;
      outcome.error = text.error();
    }
    return outcome;
  };
  co_return co_await zelvane_core::async::run_blocking(std::move(read));
}

namespace {

// The message of a read that found no credentials text; nothing once it did.
std::optional<std::string> read_failure(const ReadOutcome& outcome) {
  switch (outcome.status) {
    case ReadOutcome::Status::no_config_dir: return "Could not locate config directory";
    case ReadOutcome::Status::missing: return "Not logged in: no credentials found";
    case ReadOutcome::Status::unreadable: return "Failed to read credentials: " + outcome.error.text();
    case ReadOutcome::Status::read: break;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> read_credentials_json() {
  auto outcome = co_await read_credentials_text();
  if (auto failed = read_failure(outcome)) co_return std::unexpected(std::move(*failed));
  auto value = records::parse_value(outcome.text);
  zelvane_core::files::secure_wipe(outcome.text);
  if (!value) co_return std::unexpected("Failed to parse credentials: " + value.error());
  co_return std::move(*value);
}

boost::asio::awaitable<std::expected<models::StoredCreds, std::string>> read_stored_creds() {
  auto outcome = co_await read_credentials_text();
  if (auto failed = read_failure(outcome)) co_return std::unexpected(std::move(*failed));
  auto creds = models::parse_stored_creds(outcome.text);
  zelvane_core::files::secure_wipe(outcome.text);
  if (!creds) co_return std::unexpected("Failed to parse credentials: " + creds.error());
  co_return std::move(*creds);
}

// Gives a borrowed pointer into value, valid only while value lives and is not changed. A
// non-object and an absent key both give nullptr, while a key holding JSON null gives a pointer to
// that null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace api_client::credentials
