// The staged executable: temporary file, checks, and the final rename.
#include "update/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "zelvane_core/error.hpp"
#include "zelvane_core/text.hpp"

namespace zelvane_cli::update {
namespace {
namespace fs = std::filesystem;

// Replaces an executable by way of a temporary file in the same folder. The order is create, write
// for each piece of the download, verify, then install; install does not repeat the checks, so
// verify must have succeeded first. write hashes and counts the bytes as they pass, which lets
// verify compare size and digest without reading the file back. Until install has renamed the
// file, destroying the object deletes it, so a failed update leaves the target as it was.
constexpr std::string_view k_sha256_prefix = "sha256:";
constexpr std::size_t k_sha256_hex_digits = 64;
constexpr mode_t k_default_mode = 0755;

UpdateError io_error(const std::string& what, int err) {
  return {UpdateError::Kind::Io, fmt::format("{}: {}", what, zelvane_core::error::IoError::from_errno(err).text())};
}

std::string to_hex(const unsigned char* data, unsigned int size) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += k_hex[data[i] >> 4];
    out += k_hex[data[i] & 0xf];
  }
  return out;
}

using zelvane_core::text::to_lower;

}  // namespace

// Accepts "sha256:" in any letter case followed by exactly 64 hex digits, 71 characters in all,
// and returns the digits in lower case. verify compares them as text with the output of to_hex,
// which is lower case too.
std::optional<std::string> sha256_digest_hex(std::string_view digest) {
  if (digest.size() != k_sha256_prefix.size() + k_sha256_hex_digits) return std::nullopt;
  if (to_lower(digest.substr(0, k_sha256_prefix.size())) != k_sha256_prefix) return std::nullopt;
  const auto hex = digest.substr(k_sha256_prefix.size());
  // The unsigned char parameter matters: isxdigit is undefined for negative values, which a plain
  // char can hold.
  if (!std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return std::nullopt;
  return to_lower(hex);
}

std::expected<fs::path, UpdateError> current_exe_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // Called with no room on purpose: the call fails but stores the needed buffer size in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(UpdateError{UpdateError::Kind::Io, "Could not find the path of the running executable"});
  }
  std::error_code ec;
  // The reported path may be a symbolic link. Resolving it makes a later rename replace the real
  // file and not the link.
  auto path = fs::canonical(buffer.data(), ec);
  if (ec) return std::unexpected(io_error("Could not resolve the path of the running executable", ec.value()));
  return path;
#else
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(io_error("Could not find the path of the running executable", ec.value()));
  return path;
#endif
}

StagedExecutable::StagedExecutable(int fd, fs::path temp_path, fs::path target)
    : fd_(fd), temp_path_(std::move(temp_path)), target_(std::move(target)), hash_(EVP_MD_CTX_new()) {
  if (hash_) EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr);
}

// The moved-from object is left with no descriptor and marked as installed, so its destructor
// neither closes the file nor deletes it under the new owner.
StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_path_(std::move(other.temp_path_)),
      target_(std::move(other.target_)),
      hash_(std::move(other.hash_)),
      bytes_(other.bytes_),
      write_errno_(other.write_errno_),
      installed_(std::exchange(other.installed_, true)) {}

StagedExecutable::~StagedExecutable() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

std::expected<StagedExecutable, UpdateError> StagedExecutable::create(const fs::path& target) {
  const auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file sits beside the target because rename cannot cross file systems. A target
  // /opt/bin/tool gives /opt/bin/.tool.update-XXXXXX, where mkostemp replaces the X's in place;
  // `pattern` then holds the real name.
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(fmt::format("Could not create a file in {}", folder.string()), errno));
  StagedExecutable staged(fd, pattern, target);
  if (!staged.hash_) return std::unexpected(UpdateError{UpdateError::Kind::Io, "Could not start a SHA-256 digest"});
  return staged;
}

// The first failure is remembered in write_errno_: later calls return false at once, and verify
// reports the stored error.
bool StagedExecutable::write(const char* data, std::size_t size) {
  if (write_errno_ != 0 || fd_ < 0) return false;
  // Hashed before the bytes reach the file. If the write then fails, digest and file differ, but
  // verify stops at write_errno_ before it looks at the digest.
  EVP_DigestUpdate(hash_.get(), data, size);
  std::size_t written = 0;
  // A single write may take only part of the data, so the loop goes on from where it stopped, and
  // a call interrupted by a signal is repeated.
  while (written < size) {
    const ssize_t n = ::write(fd_, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_errno_ = n < 0 ? errno : EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  bytes_ += size;
  return true;
}

// Size and digest are each compared only when given; a digest that is present but malformed is an
// error, not a skipped check.
std::expected<void, UpdateError> StagedExecutable::verify(std::optional<std::uint64_t> size,
                                                          const std::optional<std::string>& digest) {
  if (write_errno_ != 0)
    return std::unexpected(io_error(fmt::format("Could not write {}", temp_path_.string()), write_errno_));
  if (size && *size != bytes_) {
    return std::unexpected(UpdateError{UpdateError::Kind::Update,
                                       fmt::format("Downloaded {} bytes but the release lists {}", bytes_, *size)});
  }
  if (digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // This closes the digest, so verify with a digest works once per object and no write may
    // follow it.
    EVP_DigestFinal_ex(hash_.get(), value, &length);
    const std::string actual = to_hex(value, length);
    const auto expected = sha256_digest_hex(*digest);
    if (!expected) {
      return std::unexpected(UpdateError{
          UpdateError::Kind::Update, fmt::format("The release lists the digest `{}`, which is not a SHA-256 digest: "
                                                 "the executable cannot be verified",
                                                 *digest)});
    }
    if (actual != *expected) {
      return std::unexpected(
          UpdateError{UpdateError::Kind::Update,
                      fmt::format("Checksum mismatch: the release lists sha256:{} but the download is sha256:{}",
                                  *expected, actual)});
    }
  }
  return {};
}

std::expected<void, UpdateError> StagedExecutable::install() {
  struct stat st {};
  mode_t mode = k_default_mode;
  // Keeps the permission bits of the file being replaced and makes sure the owner can run it: 0644
  // becomes 0744. Set-user-ID, set-group-ID and sticky bits are masked off. The mode has to be set
  // because mkostemp creates the file as 0600.
  if (::stat(target_.c_str(), &st) == 0) mode = (st.st_mode & 0777) | S_IXUSR;
  if (::fchmod(fd_, mode) != 0)
    return std::unexpected(io_error(fmt::format("Could not set the mode of {}", temp_path_.string()), errno));
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd_) != 0)
    return std::unexpected(io_error(fmt::format("Could not write {}", temp_path_.string()), errno));
  // fd_ is cleared before the close, so the destructor does not close the same number again, even
  // when this close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(io_error(fmt::format("Could not write {}", temp_path_.string()), errno));
  // rename swaps the name in one step: whoever opens the target gets the old file or the new one,
  // and a process still running the old one keeps it.
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(io_error(fmt::format("Could not replace {}", target_.string()), errno));
  }
  // From here the temporary name no longer exists, and the destructor must not try to unlink it.
  installed_ = true;
  // Make the rename itself durable; a failure here no longer loses anything.
  const auto folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace zelvane_cli::update
