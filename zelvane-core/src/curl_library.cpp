/*
 * Opens libcurl with dlopen, looks up its entry points by name and runs its global initialisation,
 * giving either a filled table of function pointers or a text naming the step that failed. That
 * single outcome is then kept for the whole process.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

#include <array>

namespace zelvane_core::http::detail {
namespace {

#ifdef __APPLE__
constexpr std::array k_names{"libcurl.4.dylib", "libcurl.dylib"};
#else
constexpr std::array k_names{"libcurl.so.4", "libcurl.so"};
#endif

// Later lookups still run after a failure, but `missing` keeps only the first name not found.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

std::expected<CurlLibrary, std::string> load() {
  void* handle = nullptr;
  std::string reason;
  for (const char* name : k_names) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    // Keeps the first failure: when libcurl.so.4 and libcurl.so both fail, the text is about
    // libcurl.so.4.
    if (reason.empty()) reason = dlerror();
  }
  if (handle == nullptr) return std::unexpected("cannot load libcurl: " + reason);

  CurlLibrary lib;
  CURLcode (*global_init)(long) = nullptr;
  std::string missing;
  resolve(handle, "curl_global_init", global_init, missing);
  resolve(handle, "curl_easy_init", lib.easy_init, missing);
  resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  resolve(handle, "curl_easy_perform", lib.easy_perform, missing);
  resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  resolve(handle, "curl_slist_append", lib.slist_append, missing);
  resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  // Must come before the call below: global_init is null when its lookup failed.
  if (!missing.empty()) return std::unexpected("libcurl lacks " + missing);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("libcurl did not initialise"));
  return lib;  // the library stays loaded for the life of the process
}

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
  // A failure is stored too, so later calls return the same error without a new attempt.
  static const std::expected<CurlLibrary, std::string> library = load();
  return library;
}

}  // namespace zelvane_core::http::detail
