// Test helpers for the self-update tests: a devserver serving a folder of
// releases, and the update cache of a temporary home.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/devserver.hpp"
#include "test_support/temp_home.hpp"

namespace update_test {
namespace fs = std::filesystem;

// The repository the daily check reads, and the one the update command installs from.
inline constexpr const char* k_check_repo = "pelbrin/zelvane-releases";
inline constexpr const char* k_update_repo = "korvath-tech/zelvane-releases";

// A devserver whose release feed serves a temporary folder.
class ReleaseFeed {
 public:
  explicit ReleaseFeed(std::vector<std::string> extra_args = {}) : dir_(test_support::make_temp_dir("feed")) {
    extra_args.insert(extra_args.begin(), {"--release-dir", dir_.string()});
    server_ = std::make_unique<test_support::DevServer>(extra_args);
  }
  ~ReleaseFeed() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Publishes an asset of release `tag` of `repo` ("owner/name").
  void publish(const std::string& repo, const std::string& tag, const std::string& name,
               const std::string& bytes) const {
    write(fs::path(repo) / tag / name, bytes);
  }
  // An empty release (no assets).
  void publish_empty(const std::string& repo, const std::string& tag) const {
    fs::create_directories(dir_ / repo / tag);
  }
  // A file of the feed's layout, e.g. "<repo>/status" or "<repo>/latest".
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  // Removes everything published for `repo`.
  void clear(const std::string& repo) const { fs::remove_all(dir_ / repo); }

  // The value for ZELVANE_GITHUB_API_URL.
  std::string api_url() const { return server_->base_url(); }
  // The devserver's CA certificate, which issued its https serving certificate.
  fs::path ca_file() const { return server_->data_dir() / "ca" / "ca.pem"; }

 private:
  fs::path dir_;
  std::unique_ptr<test_support::DevServer> server_;
};

inline fs::path cache_file(const test_support::TempHome& home) {
  return home.cache_dir() / "zelvane" / "update_cache.json";
}

inline void write_cache(const test_support::TempHome& home, const std::string& text) {
  fs::create_directories(cache_file(home).parent_path());
  std::ofstream(cache_file(home), std::ios::binary) << text;
}

// Cache JSON checked `age` ago (negative = in the future).
inline std::string cache_json(std::chrono::seconds age, const std::optional<std::string>& latest) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return R"({"last_checked":{"secs_since_epoch":)" + std::to_string((now - age).count()) +
         R"(,"nanos_since_epoch":0},"latest_version":)" + (latest ? "\"" + *latest + "\"" : "null") + "}";
}

// The notice for a newer version `shown`, as printed with colour off.
inline std::string notice(const std::string& shown) {
  return "\nA new version of Zelvane is available: 0.1.0 -> " + shown + ". Run 'zelvane update' to install it.\n";
}

}  // namespace update_test
