// Launching zelvane-devserver for tests and reading its ready line.
#include "test_support/devserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "test_support/temp_home.hpp"

namespace test_support {

DevServer::DevServer(std::vector<std::string> extra_args) {
  address_ = free_loopback_address();
  data_dir_ = make_temp_dir("devserver");
  std::vector<std::string> argv = {
      devserver_bin().string(), "--data-dir", data_dir_.string(), "--http-address", address_,
      "--tunnel-address",       address_};
  // A test's connections get a short grace when the server is stopped.
  if (std::find(extra_args.begin(), extra_args.end(), "--stop-grace") == extra_args.end()) {
    argv.insert(argv.end(), {"--stop-grace", "0.2"});
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Background>(argv);
  if (!process_->wait_for_output("zelvane-devserver ready:", std::chrono::seconds(20))) {
    throw std::runtime_error("devserver did not start: " + process_->err());
  }
  const std::string out = process_->out();
  const auto start = out.find("api=") + 4;
  api_url_ = out.substr(start, out.find(' ', start) - start);
}

// The server must be gone before its data folder is removed, or it could still be writing there.
DevServer::~DevServer() {
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
}

std::string DevServer::base_url() const {
  return api_url_.substr(0, api_url_.size() - std::string("/api/v1").size());
}

std::string DevServer::env_local() const {
  return "ZELVANE_API_URL=" + api_url_ + "\nMIRROR_HOST=" + address_ + "\n";
}

std::uint16_t port_after(const std::string& text, const std::string& key) {
  const auto start = text.find(key);
  if (start == std::string::npos) return 0;
  const auto end = text.find_first_of(" /\n", text.find(':', start + key.size() + 6));
  const auto colon = text.rfind(':', end);
  return static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
}

}  // namespace test_support
