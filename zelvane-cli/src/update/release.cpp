// Fetching and reading the latest release of a repository.
#include "update/release.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api_client/json_reader.hpp"
#include "zelvane_cli/update.hpp"
#include "zelvane_core/semver.hpp"

namespace zelvane_cli::update {
namespace {
using json = nlohmann::json;

constexpr const char* k_release_media_type = "application/vnd.github+json";
constexpr std::chrono::seconds k_connect_timeout{15};
constexpr long k_low_speed_bytes = 1;
constexpr std::chrono::seconds k_low_speed_time{30};

UpdateError release_error(std::string text) {
  return {UpdateError::Kind::Release, std::move(text)};
}

}  // namespace

zelvane_core::http::Request release_api_request(std::string url, const std::string& accept) {
  zelvane_core::http::Request request;
  request.url = std::move(url);
  request.headers.push_back("Accept: " + accept);
  request.user_agent = k_user_agent;
  request.follow_redirects = true;
  request.connect_timeout = k_connect_timeout;
  request.low_speed_bytes = k_low_speed_bytes;
  request.low_speed_time = k_low_speed_time;
  request.max_body = k_max_release_body;
  return request;
}

std::expected<Release, UpdateError> parse_release(const std::string& body) {
  // Depth-limited: a feed of nothing but "[" must not cost memory or stack.
  auto parsed = api_client::json_reader::parse_value(body);
  if (!parsed) return std::unexpected(UpdateError{UpdateError::Kind::Json, parsed.error()});
  const json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(release_error("Release is not a JSON object"));
  const auto tag = doc.find("tag_name");
  if (tag == doc.end() || !tag->is_string()) return std::unexpected(release_error("Release has no `tag_name`"));
  const auto assets = doc.find("assets");
  if (assets == doc.end() || !assets->is_array()) return std::unexpected(release_error("Release has no `assets`"));

  Release release;
  release.tag = tag->get<std::string>();
  release.version = std::string(zelvane_core::semver::strip_v_prefix(release.tag));
  for (const auto& item : *assets) {
    if (!item.is_object()) return std::unexpected(release_error("Release asset is not a JSON object"));
    const auto name = item.find("name");
    const auto url = item.find("url");
    if (name == item.end() || !name->is_string() || url == item.end() || !url->is_string()) {
      return std::unexpected(release_error("Release asset has no `name` or `url`"));
    }
    ReleaseAsset asset{name->get<std::string>(), url->get<std::string>(), std::nullopt, std::nullopt};
    if (const auto size = item.find("size"); size != item.end() && size->is_number_unsigned()) {
      asset.size = size->get<std::uint64_t>();
    }
    if (const auto digest = item.find("digest"); digest != item.end() && digest->is_string()) {
      asset.digest = digest->get<std::string>();
    }
    release.assets.push_back(std::move(asset));
  }
  return release;
}

std::expected<Release, UpdateError> fetch_latest_release(const std::string& api_base, const std::string& owner,
                                                         const std::string& repo) {
  const auto url = fmt::format("{}/repos/{}/{}/releases/latest", api_base, owner, repo);
  auto response = zelvane_core::http::perform(release_api_request(url, k_release_media_type));
  if (!response) return std::unexpected(UpdateError{UpdateError::Kind::Network, response.error().text});
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::Network, fmt::format("api request failed with status: {} - for: {}",
                                                            zelvane_core::http::status_text(response->status), url)});
  }
  return parse_release(response->body);
}

}  // namespace zelvane_cli::update
