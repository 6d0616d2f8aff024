// Repairing or refusing the modes and owners of the application folder.
#include "mtls_utils/folder_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "mtls_utils/storage.hpp"

namespace mtls_utils::folder_trust {
namespace fs = std::filesystem;

namespace {

constexpr mode_t k_folder_mode = 0700;
constexpr mode_t k_secret_mode = 0600;
constexpr mode_t k_public_mode = 0644;

std::string octal(mode_t mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode));
  return buffer;
}

// Gives `path` (followed if it is a link) `mode` when the current user owns
// it; refuses it when another user does, or when others may write it and the
// mode cannot be set. A path that does not exist is fine. `is_folder` tells
// whether it exists as a folder.
std::expected<void, std::string> secure(const fs::path& path, mode_t mode, bool* is_folder = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("Refusing to use " + path.string() + ": " + std::strerror(errno));
  }
  if (is_folder != nullptr) *is_folder = S_ISDIR(st.st_mode);
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("Refusing to use " + path.string() + ": it is owned by another user (uid " +
                           std::to_string(st.st_uid) + "), not by this one (uid " + std::to_string(::geteuid()) +
                           "); remove it, or log in again after removing the folder");
  }
  if ((st.st_mode & 07777) == mode) return {};
  if (::chmod(path.c_str(), mode) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("Refusing to use " + path.string() + ": other users may write to it (mode " +
                           octal(st.st_mode & 07777) + ") and it cannot be set to " + octal(mode) + ": " +
                           std::strerror(errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> secure_app_folder(const fs::path& app_dir, std::span<const std::string_view> secrets) {
  bool folder = false;
  if (auto secured = secure(app_dir, k_folder_mode, &folder); !secured) return secured;
  if (!folder) return {};
  for (const auto name : secrets) {
    if (auto secured = secure(app_dir / name, k_secret_mode); !secured) return secured;
  }
  if (auto secured = secure(app_dir / storage::k_ca_file, k_public_mode); !secured) return secured;
  const auto certs = app_dir / storage::k_certs_folder;
  if (auto secured = secure(certs, k_folder_mode, &folder); !secured) return secured;
  if (!folder) return {};
  std::error_code ec;
  for (fs::directory_iterator it(certs, ec), end; !ec && it != end; it.increment(ec)) {
    const auto domain_dir = it->path();
    bool domain_folder = false;
    if (auto secured = secure(domain_dir, k_folder_mode, &domain_folder); !secured) return secured;
    if (!domain_folder) continue;
    if (auto secured = secure(domain_dir / storage::k_key_file, k_secret_mode); !secured) return secured;
    if (auto secured = secure(domain_dir / storage::k_cert_file, k_public_mode); !secured) return secured;
  }
  return {};
}

std::expected<void, std::string> secure_app_folder(std::span<const std::string_view> secrets) {
  auto dir = storage::get_app_dir();
  if (!dir) return {};
  return secure_app_folder(*dir, secrets);
}

}  // namespace mtls_utils::folder_trust
