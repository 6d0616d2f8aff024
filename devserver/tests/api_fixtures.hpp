// Fixtures of the devserver's HTTP tests: a server process over a data folder
// the test chooses (so a restart can reuse it) and plain HTTP calls.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace api_test {

// zelvane-devserver on its own loopback address with `data_dir` as its data folder.
class Server {
 public:
  Server(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {},
         const std::string& address = {});
  const std::string& address() const { return address_; }
  const std::string& api_url() const { return api_url_; }  // http://ADDR:PORT/api/v1
  std::string base_url() const;                            // http://ADDR:PORT
  test_support::Background& process() { return *process_; }

 private:
  std::string address_;
  std::string api_url_;
  std::unique_ptr<test_support::Background> process_;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  // The body as JSON (discarded when it is not JSON).
  nlohmann::json json() const;
};

Reply get(const std::string& url, const std::string& bearer = {});
Reply post(const std::string& url, const std::string& body, const std::string& content_type = "application/json",
           const std::string& bearer = {});

// Posts the approval page's form `form` to `path` the way a browser on that
// page does: with the page's token for the form's user code (fetched first)
// and this server's Origin.
Reply post_approval_form(const std::string& base_url, const std::string& path, const std::string& form);

inline constexpr const char* k_device_grant = "urn:ietf:params:oauth:grant-type:device_code";

// Asks `api_url` for a device code; the reply's JSON.
nlohmann::json start_device_flow(const std::string& api_url);
// Polls once for `device_code`.
Reply poll(const std::string& api_url, const std::string& device_code);
// A device flow on a server started with --auto-approve: the token reply.
nlohmann::json new_session(const std::string& api_url);

}  // namespace api_test
