// The release feed: a GitHub-style view of a folder of releases, so that the
// update check and the update command can run against a local server.
//
// Layout of --release-dir:
//   <release-dir>/<owner>/<repo>/<tag>/<asset files>   one folder per release, one file per asset
//   <release-dir>/<owner>/<repo>/latest                optional: the tag of the latest release
//   <release-dir>/<owner>/<repo>/status                optional: an HTTP status (e.g. 403) that every
//                                                      request for the repository is answered with
//   <release-dir>/<owner>/<repo>/<tag>/<asset>.sha256  optional: the digest text to advertise for
//                                                      <asset> instead of its real one ("" = none)
//   <release-dir>/<owner>/<repo>/<tag>/<asset>.location  optional: the URL that a download of <asset>
//                                                      is redirected to instead of the feed's own ("" = its own)
// Without a `latest` file the latest release is the highest tag by semantic-version
// precedence (leading "v" removed); like GitHub, pre-releases are not chosen.
// Names are used only when they are made of letters, digits, ".", "_" and "-"
// and do not start with a dot; anything else is invisible to the feed.
//
// Endpoints (GET only):
//   /repos/{owner}/{repo}/releases/latest                 the release object
//   /repos/{owner}/{repo}/releases/assets/{id}            with "Accept: application/octet-stream" a
//                                                         302 to the download path, else the asset object
//   /repos/{owner}/{repo}/releases/download/{tag}/{name}  the asset's bytes
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devserver/components.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/openssl.hpp"
#include "zelvane_core/semver.hpp"

namespace devserver {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* k_docs_url = "https://docs.github.com/rest/releases";
constexpr const char* k_octet_stream = "application/octet-stream";

struct Asset {
  std::uint32_t id = 0;
  std::string tag;
  std::string name;
  fs::path path;
};

bool is_safe_name(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-'; });
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;  // skip the leading "/"
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

HttpReply github_error(int status, const std::string& message) {
  return HttpReply::json(
      status, json{{"message", message}, {"documentation_url", k_docs_url}, {"status", std::to_string(status)}}.dump());
}

HttpReply not_found() {
  return github_error(404, "Not Found");
}

// A stable identifier for an asset: FNV-1a over its repository, tag and name.
std::uint32_t asset_id(const std::string& repo_key, const std::string& tag, const std::string& name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : repo_key + "/" + tag + "/" + name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  hash &= 0x7fffffffu;
  return hash == 0 ? 1 : hash;
}

using zelvane_core::openssl::sha256_hex;

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

class Repository {
 public:
  Repository(fs::path dir, std::string owner, std::string name)
      : dir_(std::move(dir)), owner_(std::move(owner)), name_(std::move(name)) {}

  bool exists() const {
    std::error_code ec;
    return fs::is_directory(dir_, ec);
  }
  std::string key() const { return owner_ + "/" + name_; }
  std::string api_path() const { return "/repos/" + key(); }

  // The status forced by a `status` file, if any.
  std::optional<int> forced_status() const {
    auto text = zelvane_core::files::read_file(dir_ / "status");
    if (!text) return std::nullopt;
    try {
      const int status = std::stoi(trimmed(*text));
      if (status >= 100 && status <= 599) return status;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (is_safe_name(name) && it->is_directory(ec)) out.push_back(name);
    }
    return out;
  }

  std::optional<std::string> latest_tag() const {
    if (auto text = zelvane_core::files::read_file(dir_ / "latest")) {
      const auto tag = trimmed(*text);
      std::error_code ec;
      if (is_safe_name(tag) && fs::is_directory(dir_ / tag, ec)) return tag;
      return std::nullopt;
    }
    std::optional<std::string> best;
    std::optional<zelvane_core::semver::Version> best_version;
    for (const auto& tag : tags()) {
      auto version = zelvane_core::semver::Version::parse(zelvane_core::semver::strip_v_prefix(tag));
      if (!version || !version->pre.empty()) continue;
      if (!best_version || *version > *best_version) {
        best = tag;
        best_version = std::move(version);
      }
    }
    return best;
  }

  // The assets of one release, sorted by name.
  std::vector<Asset> assets(const std::string& tag) const {
    std::vector<Asset> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_ / tag, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (!is_safe_name(name) || name.ends_with(".sha256") || name.ends_with(".location") || !it->is_regular_file(ec)) {
        continue;
      }
      out.push_back({asset_id(key(), tag, name), tag, name, it->path()});
    }
    std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.name < b.name; });
    return out;
  }

  std::optional<Asset> find_asset(std::uint32_t id) const {
    for (const auto& tag : tags()) {
      for (auto& asset : assets(tag)) {
        if (asset.id == id) return asset;
      }
    }
    return std::nullopt;
  }

  std::string download_path(const Asset& asset) const {
    return api_path() + "/releases/download/" + asset.tag + "/" + asset.name;
  }

  std::optional<json> asset_json(const Asset& asset, const std::string& base) const {
    auto bytes = zelvane_core::files::read_file(asset.path);
    if (!bytes) return std::nullopt;
    json out = {{"id", asset.id},
                {"name", asset.name},
                {"label", ""},
                {"content_type", k_octet_stream},
                {"state", "uploaded"},
                {"size", bytes->size()},
                {"url", base + api_path() + "/releases/assets/" + std::to_string(asset.id)},
                {"browser_download_url", base + download_path(asset)}};
    auto sidecar = zelvane_core::files::read_file(fs::path(asset.path.string() + ".sha256"));
    const std::string digest = sidecar ? trimmed(*sidecar) : "sha256:" + sha256_hex(*bytes);
    if (!digest.empty()) out["digest"] = digest;
    return out;
  }

  json release_json(const std::string& tag, const std::string& base) const {
    json assets_out = json::array();
    for (const auto& asset : assets(tag)) {
      if (auto a = asset_json(asset, base)) assets_out.push_back(std::move(*a));
    }
    const auto version = zelvane_core::semver::Version::parse(zelvane_core::semver::strip_v_prefix(tag));
    return {{"url", base + api_path() + "/releases/" + std::to_string(asset_id(key(), tag, ""))},
            {"id", asset_id(key(), tag, "")},
            {"tag_name", tag},
            {"name", tag},
            {"draft", false},
            {"prerelease", version && !version->pre.empty()},
            {"assets", std::move(assets_out)}};
  }

 private:
  fs::path dir_;
  std::string owner_;
  std::string name_;
};

}  // namespace

std::optional<HttpReply> handle_release_request(const HttpRequest& request, const Services& services) {
  const std::string path = request.path();
  if (!path.starts_with("/repos/")) return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") return github_error(405, "Method Not Allowed");
  const auto parts = split_path(path);  // repos, owner, repo, releases, ...
  if (!services.options.release_dir || parts.size() < 5 || parts[3] != "releases") return not_found();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!is_safe_name(parts[i])) return not_found();
  }
  const Repository repo(*services.options.release_dir / parts[1] / parts[2], parts[1], parts[2]);
  if (!repo.exists()) return not_found();
  if (const auto status = repo.forced_status()) {
    return github_error(*status, *status == 403 ? "API rate limit exceeded" : *status == 404 ? "Not Found" : "Error");
  }
  const std::string base = (services.options.https ? "https://" : "http://") + request.header("host");

  if (parts.size() == 5 && parts[4] == "latest") {
    const auto tag = repo.latest_tag();
    if (!tag) return not_found();
    return HttpReply::json(200, repo.release_json(*tag, base).dump());
  }
  if (parts.size() == 6 && parts[4] == "assets") {
    std::uint32_t id = 0;
    try {
      std::size_t used = 0;
      const unsigned long parsed = std::stoul(parts[5], &used);
      if (used != parts[5].size() || parsed > 0xffffffffUL) return not_found();
      id = static_cast<std::uint32_t>(parsed);
    } catch (const std::exception&) {
      return not_found();
    }
    const auto asset = repo.find_asset(id);
    if (!asset) return not_found();
    if (request.header("accept").find(k_octet_stream) != std::string::npos) {
      HttpReply reply = HttpReply::text(302, "");
      const auto sidecar = zelvane_core::files::read_file(fs::path(asset->path.string() + ".location"));
      const std::string elsewhere = sidecar ? trimmed(*sidecar) : "";
      reply.headers.emplace_back("Location", elsewhere.empty() ? base + repo.download_path(*asset) : elsewhere);
      return reply;
    }
    auto body = repo.asset_json(*asset, base);
    if (!body) return not_found();
    return HttpReply::json(200, body->dump());
  }
  if (parts.size() == 7 && parts[4] == "download") {
    for (const auto& asset : repo.assets(parts[5])) {
      if (asset.name != parts[6]) continue;
      auto bytes = zelvane_core::files::read_file(asset.path);
      if (!bytes) return not_found();
      return HttpReply{200, {{"Content-Type", k_octet_stream}}, std::move(*bytes)};
    }
  }
  return not_found();
}

}  // namespace devserver
