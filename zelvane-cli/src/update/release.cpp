// Fetching and reading the latest release of a repository.
#include "update/release.hpp"

#include <fmt/format.h>

#include "zelvane_cli/update.hpp"
#include "zelvane_core/json_fields.hpp"
#include "zelvane_core/semver.hpp"

namespace zelvane_cli::update {
namespace {

// Asks the release API for a repository's newest release and turns the answer into a Release.
// fetch_latest_release() builds the address, sends the request made by release_api_request(), and
// passes a 2xx body to parse_release(). That decodes through field tables whose readers fill the
// Release and its assets. Transport, JSON syntax and content failures keep separate UpdateError
// kinds, so callers can tell them apart.
constexpr const char* k_release_media_type = "application/vnd.github+json";
constexpr std::chrono::seconds k_connect_timeout{15};
constexpr long k_low_speed_bytes = 1;
constexpr std::chrono::seconds k_low_speed_time{30};

UpdateError release_error(std::string text) {
  return {UpdateError::Kind::Release, std::move(text)};
}

}  // namespace

// Sets no limit on the total time, so a slow but moving transfer may finish; only connecting and
// stalling are bounded. The body is capped by k_max_release_body.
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

namespace {
namespace json_fields = zelvane_core::json_fields;
using json_fields::Node;

// The asset's size and digest are taken only when they have the expected type.
json_fields::Result<void> read_size(const Node& node, ReleaseAsset& out) {
  // Another kind, such as a string or a negative number, leaves the size as it was and still
  // returns success, so one odd optional value does not reject the release.
  if (node.kind == Node::Kind::unsigned_integer) out.size = node.unsigned_integer;
  return {};
}
json_fields::Result<void> read_digest(const Node& node, ReleaseAsset& out) {
  if (node.kind == Node::Kind::string) out.digest = node.string;
  return {};
}

// A missing `name` or `url` fails the asset, while `size` and `digest` may be absent.
json_fields::Result<void> read_asset(const Node& node, ReleaseAsset& out) {
  static const json_fields::Field<ReleaseAsset> fields[] = {
      {{"name"}, json_fields::Presence::required, json_fields::into<ReleaseAsset, &ReleaseAsset::name>},
      {{"url"}, json_fields::Presence::required, json_fields::into<ReleaseAsset, &ReleaseAsset::api_url>},
      {{"size"}, json_fields::Presence::optional, read_size},
      {{"digest"}, json_fields::Presence::optional, read_digest},
  };
  return json_fields::decode_into<ReleaseAsset>(node, "ReleaseAsset", fields, out, json_fields::k_like_library);
}

// Runs read_asset on the array's elements, so an error in one asset comes back through here.
json_fields::Result<void> read_assets(const Node& node, Release& out) {
  return json_fields::read_array(node, out.assets, read_asset);
}

// The feed's refusal for a decoding error.
std::string release_error_text(const json_fields::Error& error) {
  if (error.path.empty() && error.field.empty()) return "Release is not a JSON object";
  if (error.top_field() == "tag_name") return "Release has no `tag_name`";
  // The tag was ruled out above, so a path this short means the trouble is with `assets` itself
  // and not with an entry in it.
  if (error.path.size() < 2) return "Release has no `assets`";
  // A wrong type exactly two levels down is the array entry itself; other errors at this depth or
  // below concern its fields.
  if (error.path.size() == 2 && error.kind == json_fields::Error::Kind::wrong_type) {
    return "Release asset is not a JSON object";
  }
  return "Release asset has no `name` or `url`";
}

}  // namespace

std::expected<Release, UpdateError> parse_release(const std::string& body) {
  static const json_fields::Field<Release> fields[] = {
      {{"tag_name"}, json_fields::Presence::required, json_fields::into<Release, &Release::tag>},
      {{"assets"}, json_fields::Presence::required, read_assets},
  };
  // Depth-limited: a feed of nothing but "[" must not cost memory or stack.
  auto document = json_fields::parse(body);
  if (!document) return std::unexpected(UpdateError{UpdateError::Kind::Json, document.error().text()});
  auto release = json_fields::decode<Release>(*document, "Release", fields, json_fields::k_like_library);
  if (!release) return std::unexpected(release_error(release_error_text(release.error())));
  // The tag stays as published, and the version is a separate copy without the prefix, made only
  // once decoding has succeeded.
  release->version = std::string(zelvane_core::semver::strip_v_prefix(release->tag));
  return std::move(*release);
}

std::expected<Release, UpdateError> fetch_latest_release(const std::string& api_base, const std::string& owner,
                                                         const std::string& repo) {
  const auto url = fmt::format("{}/repos/{}/{}/releases/latest", api_base, owner, repo);
  auto response = zelvane_core::http::perform(release_api_request(url, k_release_media_type));
  if (!response) return std::unexpected(UpdateError{UpdateError::Kind::Network, response.error().text});
  // Unlike the daily check, which treats such a status as no version found, this reports it with
  // the address. Redirects are followed by the request, so a 3xx that still arrives is a failure
  // too.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::Network, fmt::format("api request failed with status: {} - for: {}",
                                                            zelvane_core::http::status_text(response->status), url)});
  }
  return parse_release(response->body);
}

}  // namespace zelvane_cli::update
