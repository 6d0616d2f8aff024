// Replacing the running executable safely: the new file is written beside the
// old one under a temporary name, checked, given its run bits and renamed over
// the old one in one step. Until that rename the installed program is untouched.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_error.hpp"
#include "zelvane_core/openssl.hpp"

namespace zelvane_cli::update {

// The lower-case hex of a "sha256:<64 hex digits>" digest (prefix and digits
// in any case), or nothing when the text is not such a digest.
std::optional<std::string> sha256_digest_hex(std::string_view digest);

// The path of the running executable, with links resolved.
std::expected<std::filesystem::path, UpdateError> current_exe_path();

// A new executable being written in the folder of the one it will replace.
class StagedExecutable {
 public:
  // Creates the temporary file beside `target`.
  static std::expected<StagedExecutable, UpdateError> create(const std::filesystem::path& target);
  StagedExecutable(StagedExecutable&& other) noexcept;
  StagedExecutable& operator=(StagedExecutable&&) = delete;
  // Removes the temporary file unless it was installed.
  ~StagedExecutable();

  // Appends downloaded bytes; false when they could not be written.
  bool write(const char* data, std::size_t size);
  // Checks what was written: no write failure, `size` bytes when given, and
  // the SHA-256 of a "sha256:<hex>" `digest` when given (a digest of any
  // other form fails: it cannot vouch for the bytes).
  std::expected<void, UpdateError> verify(std::optional<std::uint64_t> size, const std::optional<std::string>& digest);
  // Sets the run bits, syncs the file and renames it over the target.
  std::expected<void, UpdateError> install();

  const std::filesystem::path& temp_path() const { return temp_path_; }
  std::uint64_t bytes_written() const { return bytes_; }

 private:
  StagedExecutable(int fd, std::filesystem::path temp_path, std::filesystem::path target);
  int fd_ = -1;
  std::filesystem::path temp_path_;
  std::filesystem::path target_;
  zelvane_core::openssl::ossl_ptr<EVP_MD_CTX, EVP_MD_CTX_free> hash_;
  std::uint64_t bytes_ = 0;
  int write_errno_ = 0;
  bool installed_ = false;
};

}  // namespace zelvane_cli::update
