// libcurl easy-handle transfers behind the http::Request/Response values.
#include "zelvane_core/http.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "curl_library.hpp"
#include "http_trust.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/error.hpp"
#include "zelvane_core/text.hpp"

// Requests run as blocking libcurl transfers, each on a fresh easy handle. perform picks the
// trusted roots, sets the options and starts the transfer; libcurl then calls on_header, on_body
// and on_progress, which reach the Request and Response through one Transfer. A callback that
// refuses data sets a flag there, and perform turns it into a specific message once the handle is
// released. send offers the same work to coroutines through run_blocking. An HTTP status such as
// 404 still gives a Response; an Error means the exchange could not be completed.
extern "C" const unsigned char zelvane_root_certificates[];
extern "C" const unsigned long zelvane_root_certificates_size;

namespace zelvane_core::http {
namespace {

// Shuts a transfer's socket down when a stop is requested, which wakes libcurl
// at once wherever it waits on that socket.
struct ShutDown {
  int fd;
  void operator()() const noexcept { ::shutdown(fd, SHUT_RDWR); }
};

struct Transfer {
  const Request* request;
  Response* response;
  bool too_large = false;
  bool sink_refused = false;
  // The transfer's open sockets, each watched by the request's stop token.
  std::mutex sockets_lock;
  std::map<int, std::unique_ptr<std::stop_callback<ShutDown>>> sockets;  // guarded by sockets_lock
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::lock_guard guard(t->sockets_lock);
  t->sockets[fd] = std::make_unique<std::stop_callback<ShutDown>>(t->request->stop, ShutDown{fd});
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  {
    // First unwatched (waiting for a shutdown under way), so that a stop never
    // reaches a descriptor number reused after the close.
    std::lock_guard guard(t->sockets_lock);
    t->sockets.erase(fd);
  }
  return ::close(fd);
}

// libcurl takes a return value other than the number of bytes offered as a failure, so 0 ends the
// transfer. With a sink, the body is not kept in the response and max_body does not apply.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->sink) {
    if (!t->request->sink(data, n)) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  // Tested before appending, so the stored body stays within the limit: with max_body 100 and 90
  // bytes held, a chunk of 10 is taken and one of 11 is refused.
  if (t->response->body.size() + n > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response after a redirect
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = text::to_lower(std::string_view(line).substr(0, colon));
  std::string value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  t->response->headers.emplace_back(std::move(name), std::move(value));
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) return 1;  // aborts the transfer
  if (t->request->progress) t->request->progress(static_cast<size_t>(dlnow), static_cast<size_t>(dltotal));
  return 0;
}

// The reason shown for a failed transfer. A certificate that does not verify
// says so in words, and says how to trust a CA of one's own.
std::string failure_reason(CURLcode rc, const char* curl_text, bool user_anchors) {
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    // The hint is left out when the user's own file is already set.
    return fmt::format("certificate verification failed: {}{}", curl_text,
                       user_anchors ? ""
                                    : fmt::format(" (to trust a certificate authority of your own, set {} "
                                                  "to its PEM file)",
                                                  k_ca_file_variable));
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return fmt::format("refused to leave https: {}", curl_text);
  }
  return curl_text;
}

}  // namespace

// lower_name must be in lower case, as the stored names are. Of repeated headers the first is
// returned; the others are reachable by walking headers.
std::optional<std::string> Response::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::string Error::debug() const {
  return "reqwest::Error { " + zelvane_core::error::debug_quote(text) + " }";
}

const std::string& builtin_root_certificates() {
  static const std::string bundle(reinterpret_cast<const char*>(zelvane_root_certificates),
                                  zelvane_root_certificates_size);
  return bundle;
}

std::expected<Response, Error> perform(const Request& request) {
  const auto& library = detail::curl_library();
  if (!library) return std::unexpected(Error{library.error()});
  const bool is_https = request.url.starts_with("https://");
  // ZELVANE_CA_FILE is read for https requests only, and an unreadable one
  // fails them; plain http ones never touch it and verify a redirect to https
  // against the built-in roots.
  std::expected<std::string, std::string> bundle = builtin_root_certificates();
  if (is_https) bundle = detail::trust_bundle();
  if (!bundle) {
    return std::unexpected(Error{fmt::format("error sending request for url ({}): {}", request.url, bundle.error())});
  }
  const std::string& roots = *bundle;
  const detail::CurlLibrary& lib = *library;
  CURL* curl = lib.easy_init();
  if (curl == nullptr) return std::unexpected(Error{"could not create an HTTP handle"});
  Response response;
  Transfer transfer{&request, &response, false, false, {}, {}};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = lib.slist_append(headers, h.c_str());

  lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over https is never redirected to plain http, where an
  // answer could be changed on the way.
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https ? "https" : "http,https");
  if (request.user_agent) lib.easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.timeout.count() > 0)
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.follow_redirects) {
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.stop.stop_possible()) {
    lib.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    lib.easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    lib.easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    lib.easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &transfer);
  }
  if (request.progress || request.stop.stop_possible()) {
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  lib.easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  lib.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (request.method == "GET") {
    lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    lib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = lib.easy_perform(curl);
  long status = 0;
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib.slist_free_all(headers);
  lib.easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string reason = failure_reason(rc, error_buffer[0] != '\0' ? error_buffer : lib.easy_strerror(rc),
                                        detail::user_trust_anchor_file().has_value());
    if (transfer.too_large) reason = fmt::format("response body larger than {} bytes", request.max_body);
    if (transfer.sink_refused) reason = "the response body could not be stored";
    if (request.stop.stop_requested()) reason = "stopped";
    return std::unexpected(Error{fmt::format("error sending request for url ({}): {}", request.url, reason)});
  }
  response.status = status;
  return response;
}

boost::asio::awaitable<std::expected<Response, Error>> send(Request request) {
  // The lambda is named first: a capturing lambda inside the co_await
  // expression is destroyed twice by GCC 12.
  auto work = [request = std::move(request)] { return perform(request); };
  // work owns the request, so the transfer does not depend on the caller's object while this
  // coroutine is suspended.
  co_return co_await async::run_blocking(std::move(work));
}

std::string status_text(long code) {
  const char* reason = nullptr;
  switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  // Pads to three digits: 404 gives "404 Not Found" and 99 gives "099 <unknown status code>".
  return fmt::format("{:03} {}", code, reason != nullptr ? reason : "<unknown status code>");
}

}  // namespace zelvane_core::http
