// libcurl, loaded on the first HTTP request instead of at process start: it
// brings some thirty shared libraries with it, which were most of the start-up
// time of commands that make no request, such as `--version` and `help`.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace zelvane_core::http::detail {

// The entry points of libcurl this program calls.
struct CurlLibrary {
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

// The library, loaded and globally initialised on the first call, or the
// reason it could not be loaded. Safe to call from any thread.
const std::expected<CurlLibrary, std::string>& curl_library();

}  // namespace zelvane_core::http::detail
