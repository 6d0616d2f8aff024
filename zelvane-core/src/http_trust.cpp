// Trust anchors of the HTTP client. The user's file is read on the first
// https request and kept for the rest of the run: only a regular file of at
// most 1 MiB (a FIFO would block every command, /dev/zero fill the memory),
// opened without blocking. It is checked with OpenSSL so that a file without
// certificates gives our own message, not a TLS error later.
#include "http_trust.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "zelvane_core/env.hpp"
#include "zelvane_core/error.hpp"
#include "zelvane_core/http.hpp"

namespace zelvane_core::http {
namespace {

struct TrustState {
  std::mutex mutex;
  std::optional<std::string> user_file;  // captured path
  std::optional<std::string> bundle;     // built-in + user, once built
};

TrustState& state() {
  static TrustState instance;
  return instance;
}

// How many X.509 certificates the PEM text holds; none for text that is not PEM.
std::size_t count_certificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return 0;
  std::size_t count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++count;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return count;
}

// The whole of the user's file when it is a regular file within the cap.
std::expected<std::string, std::string> read_anchor_file(const std::string& path) {
  const auto failure = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot read the certificates of {} ({}): {}", k_ca_file_variable, path, why));
  };
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure(error::IoError::from_errno(errno).text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure(error::IoError::from_errno(errno).text());
  if (!S_ISREG(info.st_mode)) return failure("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > detail::k_max_anchor_file) {
    return failure(fmt::format("larger than {} bytes", detail::k_max_anchor_file));
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(error::IoError::from_errno(errno).text());
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The file may grow after fstat.
    if (text.size() > detail::k_max_anchor_file)
      return failure(fmt::format("larger than {} bytes", detail::k_max_anchor_file));
  }
  return text;
}

}  // namespace

void capture_user_trust_anchors() {
  auto value = env::get(k_ca_file_variable);
  std::lock_guard lock(state().mutex);
  state().bundle.reset();
  if (value && !value->empty()) {
    state().user_file = std::move(*value);
  } else {
    state().user_file.reset();
  }
}

namespace detail {

std::optional<std::string> user_trust_anchor_file() {
  std::lock_guard lock(state().mutex);
  return state().user_file;
}

std::expected<std::string, std::string> trust_bundle() {
  auto& trust = state();
  std::lock_guard lock(trust.mutex);
  if (trust.bundle) return *trust.bundle;
  if (!trust.user_file) return builtin_root_certificates();
  const auto& path = *trust.user_file;
  auto text = read_anchor_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (count_certificates(*text) == 0) {
    return std::unexpected(fmt::format("{} ({}) holds no PEM certificate", k_ca_file_variable, path));
  }
  trust.bundle = builtin_root_certificates() + "\n" + *text;
  return *trust.bundle;
}

}  // namespace detail
}  // namespace zelvane_core::http
