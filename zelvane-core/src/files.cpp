// Whole-file I/O on POSIX descriptors; writes go through a temporary file.
#include "zelvane_core/files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace zelvane_core::files {
using error::IoError;

// Files are read and written whole, and failures come back as an IoError built from errno, which
// is saved before a close or unlink can overwrite it. A write fills a temporary file and renames
// it over the target, so whoever opens the path finds the old content or the new, not a part of
// it. create_private_folders makes missing folders with mode 0700, and secure_wipe clears a
// string's bytes in place.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  // Opening a folder read-only succeeds, so it is caught here before the read loop.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // rename cannot cross file systems, so the temporary file sits beside the target. A bare name
  // such as a.json has no parent and uses ".".
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  const auto temp = folder / fmt::format(".{}.tmp-{:08x}", path.filename().string(), rd());
  // O_EXCL makes open fail if the name already exists, even as a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto fail = [&](int err) -> std::expected<void, IoError> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  };
  // The umask only narrows the mode given to open; a permissive umask would
  // leave the file writable by others, so the mode is set outright.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    // write may take fewer bytes than asked; the loop goes on from the first one not yet written.
    written += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the final name is not given to content still
  // waiting to be written.
  if (::fsync(fd) != 0) return fail(errno);
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

std::expected<void, IoError> create_private_folders(const std::filesystem::path& path) {
  constexpr mode_t k_private_folder_mode = 0700;
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // Skips the root and the empty part a trailing slash gives: /a/b/ creates /a, then /a/b.
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), k_private_folder_mode) == 0) {
      // mkdir applies the umask, which may leave the folder open to others.
      if (::chmod(prefix.c_str(), k_private_folder_mode) != 0) return std::unexpected(IoError::from_errno(errno));
      continue;
    }
    // A folder that already exists is accepted and keeps its mode.
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  return {};
}

void secure_wipe(std::string& data) {
  // Unlike a plain memset, this call is not optimised away. The string keeps its length.
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace zelvane_core::files
