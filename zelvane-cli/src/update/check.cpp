// The daily update check: the cached notice at start-up, or one detached
// background request whose answer is cached and announced.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>

#include "zelvane_cli/update.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/http.hpp"
#include "zelvane_core/json_fields.hpp"
#include "zelvane_core/semver.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::update {
namespace {
namespace asio = boost::asio;
using error::Error;
using zelvane_core::semver::Version;

constexpr const char* k_check_repository = "pelbrin/zelvane-releases";
// The check is stopped when the command ends (background_stop); these limits
// keep a stuck request from holding a blocking-pool thread for long meanwhile.
constexpr std::chrono::seconds k_check_timeout{15};
constexpr std::chrono::seconds k_check_connect_timeout{5};
// A release object is a few kilobytes; anything much larger is refused unread.
constexpr std::size_t k_max_check_body = 1024 * 1024;

void write_to_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> background_check() {
  try {
    // Stopped when the command ends: a check that has not answered by then
    // records nothing and prints nothing, and never holds the process up.
    const std::stop_token stop = zelvane_core::async::background_stop().get_token();
    // The request reads the final environment, and libcurl (loaded by the
    // first request) calls getenv while it loads: wait for start-up's writes.
    auto environment_final = [stop] { return zelvane_core::env::wait_final(stop); };
    if (!co_await zelvane_core::async::run_blocking(std::move(environment_final))) co_return;
    auto fetched = co_await fetch_latest_version(stop);
    if (stop.stop_requested()) co_return;
    std::optional<std::string> latest;
    if (fetched) latest = std::move(*fetched);
    const UpdateCache cache{Timestamp::now(), latest};
    auto store = [cache] { (void)write_cache(cache); };
    co_await zelvane_core::async::run_blocking(std::move(store));
    if (latest && !stop.stop_requested()) notify_if_update_available(*latest);
  } catch (const std::exception&) {
    // The check never disturbs the command it runs beside.
  }
}

// The part of the release object that is read.
struct GitHubRelease {
  std::string tag_name;
};

// The release's `tag_name`; every other key is ignored and, as the JSON
// library's object would read it, a later duplicate key wins.
std::expected<std::optional<std::string>, Error> read_release_tag(const std::string& body) {
  namespace json_fields = zelvane_core::json_fields;
  static const json_fields::Field<GitHubRelease> fields[] = {
      {{"tag_name"}, json_fields::Presence::required, json_fields::into<GitHubRelease, &GitHubRelease::tag_name>}};
  auto document = json_fields::parse(body);
  if (!document) return std::unexpected(Error::json(document.error().text()));
  auto release = json_fields::decode<GitHubRelease>(*document, "GitHubRelease", fields, json_fields::k_like_library);
  if (!release) return std::unexpected(Error::json(release.error().text()));
  return std::optional<std::string>(std::move(release->tag_name));
}

}  // namespace

std::string github_api_base() {
  std::string base = zelvane_core::env::get(k_github_api_url_variable).value_or(k_default_github_api_url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> fetch_latest_version(std::stop_token stop) {
  zelvane_core::http::Request request;
  request.stop = std::move(stop);
  request.url = fmt::format("{}/repos/{}/releases/latest", github_api_base(), k_check_repository);
  request.user_agent = k_user_agent;
  request.follow_redirects = true;
  request.timeout = k_check_timeout;
  request.connect_timeout = k_check_connect_timeout;
  request.max_body = k_max_check_body;
  auto response = co_await zelvane_core::http::send(std::move(request));
  if (!response) co_return std::unexpected(Error(response.error()));
  if (response->status < 200 || response->status > 299) co_return std::optional<std::string>();
  // Depth-limited, so that a hostile feed cannot make every command pay for
  // a deeply nested body.
  co_return read_release_tag(response->body);
}

std::optional<std::string> update_notice(std::string_view latest) {
  const auto current = Version::parse(k_current_version);
  const auto candidate = Version::parse(zelvane_core::semver::strip_v_prefix(latest));
  if (!current || !candidate || !(*candidate > *current)) return std::nullopt;
  return fmt::format("A new version of Zelvane is available: {} -> {}. Run 'zelvane update' to install it.",
                     current->to_string(), candidate->to_string());
}

void notify_if_update_available(std::string_view latest) {
  const auto notice = update_notice(latest);
  if (!notice) return;
  using zelvane_core::term::Stream;
  write_to_stderr("\n" + zelvane_core::term::paint(*notice, zelvane_core::term::Style::yellow, Stream::err) + "\n");
}

void check_for_updates(asio::any_io_executor executor) {
  if (auto cache = read_cache();
      cache && *cache && is_fresh((*cache)->last_checked, std::chrono::system_clock::now())) {
    if ((*cache)->latest_version) notify_if_update_available(*(*cache)->latest_version);
    return;
  }
  asio::co_spawn(std::move(executor), background_check(), asio::detached);
}

}  // namespace zelvane_cli::update
