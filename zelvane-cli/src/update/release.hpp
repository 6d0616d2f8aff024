// A GitHub release as the update command reads it, and the request for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "update/update_error.hpp"
#include "zelvane_core/http.hpp"

namespace zelvane_cli::update {

struct ReleaseAsset {
  std::string name;
  std::string api_url;                // the asset's API URL, downloaded with an octet-stream Accept
  std::optional<std::uint64_t> size;  // bytes, when the API gives it
  std::optional<std::string> digest;  // e.g. "sha256:<hex>", when the API gives it
};

struct Release {
  std::string tag;      // as published, e.g. "v0.2.0"
  std::string version;  // the tag without its leading "v" characters
  std::vector<ReleaseAsset> assets;
};

// The largest release object read; real ones are a few kilobytes.
inline constexpr std::size_t k_max_release_body = 1024 * 1024;

// A request to the release API with the update command's headers and limits:
// the user agent, `Accept: <accept>`, redirects followed, connect and
// low-speed limits so that a dead network fails instead of hanging, and a
// body of at most k_max_release_body (a download's sink sets its own limit).
zelvane_core::http::Request release_api_request(std::string url, const std::string& accept);

// Reads a release object: tag_name and assets are required.
std::expected<Release, UpdateError> parse_release(const std::string& body);

// GET <api base>/repos/<owner>/<repo>/releases/latest (blocking).
std::expected<Release, UpdateError> fetch_latest_release(const std::string& api_base, const std::string& owner,
                                                         const std::string& repo);

}  // namespace zelvane_cli::update
