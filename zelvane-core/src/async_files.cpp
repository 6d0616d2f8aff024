// Blocking-pool wrappers of the file operations. Each names its work before
// awaiting it: GCC 12 destroys a capturing lambda temporary twice when it is
// created in the same full-expression as a co_await.
#include "zelvane_core/async_files.hpp"

#include "zelvane_core/async.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_core::files {

boost::asio::awaitable<std::expected<std::string, error::IoError>> read_file_async(std::filesystem::path path) {
  auto work = [path = std::move(path)] { return read_file(path); };
  co_return co_await async::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<void, error::IoError>> write_file_atomic_async(std::filesystem::path path,
                                                                                    std::string data, unsigned mode) {
  auto work = [path = std::move(path), data = std::move(data), mode] {
    return write_file_atomic(path, data, static_cast<mode_t>(mode));
  };
  co_return co_await async::run_blocking(std::move(work));
}

boost::asio::awaitable<bool> exists_async(std::filesystem::path path) {
  auto work = [path = std::move(path)] {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
  };
  co_return co_await async::run_blocking(std::move(work));
}

boost::asio::awaitable<void> remove_all_async(std::filesystem::path path) {
  auto work = [path = std::move(path)] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  };
  co_await async::run_blocking(std::move(work));
}

}  // namespace zelvane_core::files
