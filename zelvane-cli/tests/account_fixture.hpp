// A temporary user with a running devserver that their .env.local points at,
// and helpers to run the real zelvane executable as that user.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"

namespace zelvane_test {

class Account {
 public:
  explicit Account(std::vector<std::string> server_args = {"--auto-approve"}) : server_(std::move(server_args)) {
    home_.write(".env.local", server_.env_local());
  }

  test_support::TempHome& home() { return home_; }
  test_support::DevServer& server() { return server_; }
  std::filesystem::path app_dir() const { return home_.app_dir(); }
  std::filesystem::path credentials() const { return home_.app_dir() / "credentials.json"; }

  test_support::RunOptions options(const test_support::EnvMap& extra = {}) const {
    auto options = home_.options();
    for (const auto& [k, v] : extra) options.env[k] = v;
    return options;
  }

  test_support::RunResult zelvane(const std::vector<std::string>& args, const test_support::EnvMap& extra = {}) const {
    std::vector<std::string> argv = {test_support::zelvane_bin().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv, options(extra));
  }

  // Logs in through the device flow (the server approves at once).
  void login() {
    const auto result = zelvane({"login"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    ASSERT_TRUE(std::filesystem::exists(credentials()));
  }

  nlohmann::json stored() const { return nlohmann::json::parse(test_support::slurp(credentials())); }
  void store(const nlohmann::json& value) const { std::ofstream(credentials()) << value.dump(2); }

 private:
  test_support::TempHome home_;
  test_support::DevServer server_;
};

// Writes a devserver config file and returns the argument list that uses it.
inline std::vector<std::string> config_args(const test_support::TempHome& home, const std::string& json,
                                            std::vector<std::string> more = {"--auto-approve"}) {
  const auto path = home.root() / "devserver-config.json";
  std::ofstream(path) << json;
  more.push_back("--config");
  more.push_back(path.string());
  return more;
}

}  // namespace zelvane_test
