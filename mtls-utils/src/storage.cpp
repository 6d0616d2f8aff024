// Paths of the certificate material and the writing of a domain's key and certificate.
#include "mtls_utils/storage.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "zelvane_core/dirs.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"

namespace mtls_utils::storage {
namespace fs = std::filesystem;
using error::Error;
using zelvane_core::error::IoError;

namespace {

// Maps a domain to its folder and replaces the key and certificate there as a pair. Paths to a
// domain's files go through get_cert_dir, which checks the name before it becomes part of a path.
// save_mtls_files writes the key first and the certificate second, and undoes the key if the
// certificate fails.
constexpr mode_t k_key_mode = 0600;
constexpr mode_t k_public_mode = 0644;

// Nothing when `domain` can be used as a single folder name, else the refusal.
std::optional<Error> check_domain(std::string_view domain) {
  if (domain.empty()) return Error::other("Invalid domain: the domain is empty");
  // As path parts these would lead to the certs folder itself or to the application folder above
  // it.
  if (domain == "." || domain == "..") {
    return Error::other("Invalid domain '" + std::string(domain) + "': not usable as a folder name");
  }
  // The explicit length 3 keeps the NUL in the search set; without it the view would end after the
  // backslash.
  if (domain.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    std::string shown;
    for (char c : domain) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return Error::other("Invalid domain '" + shown + "': it contains a path separator or NUL");
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, Error> get_app_dir() {
  auto config = zelvane_core::dirs::config_dir();
  if (!config) return std::unexpected(Error::other("Could not locate config directory"));
  return *config / k_app_folder;
}

std::expected<fs::path, Error> get_cert_dir(std::string_view domain) {
  if (auto refusal = check_domain(domain)) return std::unexpected(std::move(*refusal));
  TRY_ASSIGN(app, get_app_dir());
  return app / k_certs_folder / fs::path(std::string(domain));
}

std::expected<fs::path, Error> get_ca_cert_path() {
  TRY_ASSIGN(app, get_app_dir());
  return app / k_ca_file;
}

bool certs_exist_for_domain(std::string_view domain) {
  auto dir = get_cert_dir(domain);
  if (!dir) return false;
  struct stat st {};
  // A failed stat for whatever reason counts as absent, and the type of what is found is not
  // checked.
  return ::stat((*dir / k_cert_file).c_str(), &st) == 0 && ::stat((*dir / k_key_file).c_str(), &st) == 0;
}

std::expected<void, Error> save_mtls_files(std::string_view domain, std::string_view key_pem,
                                           std::string_view cert_pem) {
  TRY_ASSIGN(dir, get_cert_dir(domain));
  if (auto created = zelvane_core::files::create_private_folders(dir); !created) {
    return std::unexpected(Error::io(created.error()));
  }

  const auto key_path = dir / k_key_file;
  // The key being replaced, kept so that a failed certificate write does not
  // leave a new key next to the old certificate.
  auto previous_key = zelvane_core::files::read_file(key_path);
  struct WipePrevious {
    std::expected<std::string, IoError>& key;
    ~WipePrevious() {
      if (key) zelvane_core::files::secure_wipe(*key);
    }
  } wipe_previous{previous_key};
  // A missing key is normal on a first save. Other read errors stop here, before anything is
  // overwritten, because the old key could not be put back later.
  if (!previous_key && !previous_key.error().is_not_found()) {
    return std::unexpected(Error::io(previous_key.error()));
  }

  if (auto written = zelvane_core::files::write_file_atomic(key_path, key_pem, k_key_mode); !written) {
    return std::unexpected(Error::io(written.error()));
  }
  // A failed atomic write leaves the old certificate in place, so only the key has to be undone:
  // restored if there was one, otherwise removed.
  if (auto written = zelvane_core::files::write_file_atomic(dir / k_cert_file, cert_pem, k_public_mode); !written) {
    if (previous_key) {
      (void)zelvane_core::files::write_file_atomic(key_path, *previous_key, k_key_mode);
    } else {
      std::error_code ec;
      // The error_code form does not throw, so the caller still gets the certificate's write
      // error.
      fs::remove(key_path, ec);
    }
    return std::unexpected(Error::io(written.error()));
  }
  return {};
}

}  // namespace mtls_utils::storage
