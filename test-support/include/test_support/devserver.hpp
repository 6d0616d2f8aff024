// Starts a real zelvane-devserver process for a test, on its own loopback
// address, with its own data folder, and stops it in the destructor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace test_support {

class DevServer {
 public:
  // Extra command-line arguments are appended (e.g. {"--auto-approve"}).
  explicit DevServer(std::vector<std::string> extra_args = {});
  ~DevServer();

  const std::string& address() const { return address_; }  // loopback address of every listener
  const std::string& api_url() const { return api_url_; }  // http://ADDR:PORT/api/v1
  std::string base_url() const;                            // http://ADDR:PORT
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Background& process() { return *process_; }

  // The .env.local text that points zelvane at this server's API and tunnel.
  // The release feed (ZELVANE_GITHUB_API_URL = base_url()) is not in it: zelvane
  // reads that only from its real environment.
  std::string env_local() const;

 private:
  std::string address_;
  std::string api_url_;
  std::filesystem::path data_dir_;
  std::unique_ptr<Background> process_;
};

// The port after `key` in a start-up line such as
// "... public=http://127.0.0.9:41234" (0 when `key` is not in `text`).
std::uint16_t port_after(const std::string& text, const std::string& key);

}  // namespace test_support
