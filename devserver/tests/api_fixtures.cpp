// Fixtures of the devserver's HTTP tests (see api_fixtures.hpp).
#include "api_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support/temp_home.hpp"
#include "zelvane_core/http.hpp"

namespace api_test {

// Starts the devserver as a child process and returns only once it has announced itself, so a test
// can send requests straight away. HTTP and tunnel share one address, a free loopback one unless
// the caller names it.
Server::Server(const std::filesystem::path& data_dir, std::vector<std::string> extra_args, const std::string& address)
    : address_(address.empty() ? test_support::free_loopback_address() : address) {
  std::vector<std::string> argv = {test_support::devserver_bin().string(),
                                   "--data-dir",
                                   data_dir.string(),
                                   "--http-address",
                                   address_,
                                   "--tunnel-address",
                                   address_};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<test_support::Background>(argv);
  // Waits at most 20 seconds for the ready line. On failure the exception carries the child's
  // error output, which would otherwise be lost with the process.
  if (!process_->wait_for_output("zelvane-devserver ready:", std::chrono::seconds(20))) {
    throw std::runtime_error("devserver did not start: " + process_->err());
  }
  const std::string out = process_->out();
  // The 4 skips "api=" itself, and the URL runs from there to the next space.
  const auto start = out.find("api=") + 4;
  api_url_ = out.substr(start, out.find(' ', start) - start);
}

std::string Server::base_url() const {
  // Cuts the seven characters of "/api/v1" off the end without looking at them, so the announced
  // URL has to end that way.
  return api_url_.substr(0, api_url_.size() - std::string("/api/v1").size());
}

nlohmann::json Reply::json() const {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(body, nullptr, false);
}

namespace {
Reply exchange(zelvane_core::http::Request request) {
  auto response = zelvane_core::http::perform(request);
  if (!response) {
    // A transport error marks the test as failed but does not stop it; the caller goes on with an
    // empty Reply.
    ADD_FAILURE() << response.error().text;
    return {};
  }
  return {response->status, response->body, response->header("content-type").value_or("")};
}
}  // namespace

Reply get(const std::string& url, const std::string& bearer) {
  zelvane_core::http::Request request;
  request.url = url;
  if (!bearer.empty()) request.headers.push_back("Authorization: Bearer " + bearer);
  return exchange(std::move(request));
}

Reply post(const std::string& url, const std::string& body, const std::string& content_type,
           const std::string& bearer) {
  zelvane_core::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers.push_back("Content-Type: " + content_type);
  if (!bearer.empty()) request.headers.push_back("Authorization: Bearer " + bearer);
  return exchange(std::move(request));
}

// Acts as a browser would: loads the page for the form's code, copies the hidden token out of it
// and posts the form with that token and a matching Origin.
Reply post_approval_form(const std::string& base_url, const std::string& path, const std::string& form) {
  const auto code_start = form.find("user_code=");
  std::string token;
  if (code_start != std::string::npos) {
    // The 10 is the length of "user_code=". For user_code=ABCD-1234&account=x the ampersand is at
    // 19, so 19 - 0 - 10 takes nine characters. Without an ampersand the count is huge and substr
    // stops at the end of the form.
    const auto value = form.substr(code_start + 10, form.find('&', code_start) - code_start - 10);
    const auto page = get(base_url + "/device?code=" + value).body;
    const std::string marker = R"(name="csrf_token" value=")";
    if (const auto at = page.find(marker); at != std::string::npos) {
      token = page.substr(at + marker.size(), page.find('"', at + marker.size()) - at - marker.size());
    }
  }
  zelvane_core::http::Request request;
  request.method = "POST";
  request.url = base_url + path;
  // When the page gave no token, the form is sent unchanged, so a test still sees the server's own
  // answer.
  request.body = token.empty() ? form : form + "&csrf_token=" + token;
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Origin: " + base_url};
  return exchange(std::move(request));
}

nlohmann::json start_device_flow(const std::string& api_url) {
  const auto reply = post(api_url + "/auth/device/auth", R"({"client_id":"zelvane-cli","scope":""})");
  // EXPECT and not ASSERT, because the fatal form only works in functions that return void.
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json();
}

Reply poll(const std::string& api_url, const std::string& device_code) {
  const nlohmann::json body = {{"device_code", device_code}, {"grant_type", k_device_grant}};
  return post(api_url + "/auth/device/token", body.dump());
}

nlohmann::json new_session(const std::string& api_url) {
  const auto code = start_device_flow(api_url);
  // Nothing approves the code in between, so this needs a server that answers the very first poll
  // with a session.
  const auto reply = poll(api_url, code.value("device_code", ""));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json();
}

}  // namespace api_test
