// Self-update: the daily background check for a newer release with its cache
// file, and the `update` command that replaces the running executable.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zelvane_cli/error.hpp"
#include "zelvane_core/version.hpp"

namespace zelvane_cli::update {

// The program's own version.
inline constexpr const char* k_current_version = zelvane_core::version::k_version;
// The user agent of every request to the release API.
inline constexpr const char* k_user_agent = "zelvane-cli/" ZELVANE_VERSION_STRING;
// How long a check result stays fresh.
inline constexpr std::chrono::seconds k_check_interval{86400};
// The environment variable that points the client at another release API.
inline constexpr const char* k_github_api_url_variable = "ZELVANE_GITHUB_API_URL";
// The release API used when the variable above is unset.
inline constexpr const char* k_default_github_api_url = "https://api.github.com";

// A point in time as seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
struct Timestamp {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;

  static Timestamp now();
  std::chrono::system_clock::time_point time_point() const;
};

// The cached result of the last check, stored as update_cache.json.
struct UpdateCache {
  Timestamp last_checked;
  std::optional<std::string> latest_version;  // the release's tag as given, or none
};

// Compact JSON of the cache, e.g. {"last_checked":{...},"latest_version":"v0.2.0"}.
std::string encode_cache(const UpdateCache& cache);
// Reads cache JSON: last_checked is required, a missing latest_version is none,
// unknown keys are ignored. Failure: the Json variant.
std::expected<UpdateCache, error::Error> decode_cache(std::string_view text);

// <user cache dir>/zelvane/update_cache.json, creating the zelvane folder.
std::expected<std::filesystem::path, error::Error> get_cache_path();
// The stored cache; none when the file does not exist.
std::expected<std::optional<UpdateCache>, error::Error> read_cache();
// Writes the cache file whole (atomically).
std::expected<void, error::Error> write_cache(const UpdateCache& cache);

// True when a check made at `last_checked` still counts at `now`: less than a
// day ago, or in the future.
bool is_fresh(const Timestamp& last_checked, std::chrono::system_clock::time_point now);

// The release API base URL, read from the environment at the time of the call.
std::string github_api_base();

// Asks the release API for the latest release of the check's repository: its
// tag, none when the server refused (a status outside 200..299), or an error.
boost::asio::awaitable<std::expected<std::optional<std::string>, error::Error>> fetch_latest_version(
    std::stop_token stop = {});

// The notice text when `latest` is newer than the running version, else none.
std::optional<std::string> update_notice(std::string_view latest);
// Prints the notice on standard error (yellow when colour is on) when `latest`
// is newer than the running version.
void notify_if_update_available(std::string_view latest);

// Start-up's first step: a fresh cache prints its notice at once; otherwise one
// detached background check is started on `executor`, never awaited.
void check_for_updates(boost::asio::any_io_executor executor);

// The `update` command: replaces the running executable with the latest release.
// Blocks on the network and on standard input.
std::expected<void, error::Error> run_update();

// run_update on the blocking pool, so that the runtime's threads stay free for
// the background check and anything else running beside the command.
boost::asio::awaitable<std::expected<void, error::Error>> update_command();

}  // namespace zelvane_cli::update
