// credentials.json and ca.pem: stored form and atomic writes.
#include "api_client/credentials.hpp"

#include "mtls_utils/storage.hpp"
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

// Gives a borrowed pointer into value, valid only while value lives and is not changed. A
// non-object and an absent key both give nullptr, while a key holding JSON null gives a pointer to
// that null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace api_client::credentials
