// The update cache file: its location, its JSON form, and whether it is fresh.
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "zelvane_cli/update.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/json_fields.hpp"

namespace zelvane_cli::update {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using error::Error;

// Remembers the outcome of the last update check between runs as a small JSON document.
// get_cache_path() supplies the location for both directions: write_cache() stores an encoded
// UpdateCache there, and read_cache() decodes it again, telling an absent cache (empty optional)
// from an unreadable one (error). The caller passes the decoded time to is_fresh() to decide
// whether a new check is due.
constexpr const char* k_cache_file_name = "update_cache.json";
constexpr const char* k_app_folder_name = "zelvane";

}  // namespace

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Taking the whole seconds off first leaves less than 1,000,000,000 nanoseconds, which fits the
  // 32-bit field.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

// The bound sits one second below the clock's last whole second, so adding a sub-second nanosecond
// part cannot overflow.
std::chrono::system_clock::time_point Timestamp::time_point() const {
  using namespace std::chrono;
  // Far-future values saturate instead of overflowing the clock's range.
  constexpr auto k_max_secs =
      static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count() - 1);
  if (secs_since_epoch >= k_max_secs) return system_clock::time_point::max();
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs_since_epoch) + nanoseconds(nanos_since_epoch)));
}

// A check time ahead of the clock counts as fresh, a saturated one included. Otherwise the age
// must be strictly below k_check_interval, so an age equal to it is stale.
bool is_fresh(const Timestamp& last_checked, std::chrono::system_clock::time_point now) {
  const auto checked = last_checked.time_point();
  return checked > now || now - checked < k_check_interval;
}

std::string encode_cache(const UpdateCache& cache) {
  json doc;
  // Each inner pair starts with a string, so the JSON library builds an object from these braces
  // and not an array.
  doc["last_checked"] = json{{"secs_since_epoch", cache.last_checked.secs_since_epoch},
                             {"nanos_since_epoch", cache.last_checked.nanos_since_epoch}};
  // The background check also stores a failed request, as null, so the failure is not retried
  // while the entry is fresh.
  doc["latest_version"] = cache.latest_version ? json(*cache.latest_version) : json(nullptr);
  return doc.dump();
}

namespace {
namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::into;
using json_fields::Presence;

json_fields::Result<void> read_timestamp(const json_fields::Node& node, UpdateCache& out) {
  static const Field<Timestamp> fields[] = {
      {{"secs_since_epoch"}, Presence::required, into<Timestamp, &Timestamp::secs_since_epoch>},
      {{"nanos_since_epoch"}, Presence::required, into<Timestamp, &Timestamp::nanos_since_epoch>},
  };
  return json_fields::decode_into<Timestamp>(node, "Timestamp", fields, out.last_checked, json_fields::k_like_library);
}

// The cache's refusal for a decoding error.
std::string cache_error_text(const json_fields::Error& error) {
  // With neither a path nor a field to name, the error concerns the document as a whole.
  if (error.path.empty() && error.field.empty()) return "the update cache is not a JSON object";
  if (error.top_field() == "latest_version") return "invalid field `latest_version`";
  // The inner name is path[1] when the path reaches that far, and `field` when the path has one
  // entry; otherwise `last_checked` itself is at fault.
  const std::string_view inner = error.path.size() >= 2   ? std::string_view(error.path[1])
                                 : error.path.size() == 1 ? std::string_view(error.field)
                                                          : std::string_view();
  if (inner.empty()) return "missing field `last_checked`";
  return fmt::format("missing or invalid field `{}`", inner);
}

}  // namespace

std::expected<UpdateCache, Error> decode_cache(std::string_view text) {
  static const Field<UpdateCache> fields[] = {
      {{"last_checked"}, Presence::required, read_timestamp},
      {{"latest_version"}, Presence::optional, into<UpdateCache, &UpdateCache::latest_version>},
  };
  // The file may nest as deep as it likes where nothing is read.
  auto document = json_fields::parse(text, {json_fields::Options{}.max_depth, json_fields::TooDeep::prune});
  if (!document) return std::unexpected(Error::json(document.error().library_text));
  auto cache = json_fields::decode<UpdateCache>(*document, "UpdateCache", fields, json_fields::k_like_library);
  if (!cache) return std::unexpected(Error::json(cache_error_text(cache.error())));
  // Nanoseconds past a whole second carry over, as a duration would.
  cache->last_checked.secs_since_epoch += cache->last_checked.nanos_since_epoch / 1'000'000'000u;
  // The carry above must come first, since this drops the whole seconds: 10 s with 2,500,000,000
  // ns becomes 12 s with 500,000,000 ns.
  cache->last_checked.nanos_since_epoch %= 1'000'000'000u;
  return std::move(*cache);
}

std::expected<fs::path, Error> get_cache_path() {
  const auto cache_dir = zelvane_core::dirs::cache_dir();
  if (!cache_dir) return std::unexpected(Error::other("Could not find cache directory"));
  const auto folder = *cache_dir / k_app_folder_name;
  std::error_code ec;
  // An existing folder is not an error here. Reading goes through this too, so even a first read
  // creates the folder.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(zelvane_core::error::IoError::from_code(ec)));
  return folder / k_cache_file_name;
}

std::expected<std::optional<UpdateCache>, Error> read_cache() {
  TRY_ASSIGN(path, get_cache_path());
  struct stat metadata {};
  // Any stat failure counts as having no cache yet, so a first run is not reported as an error.
  if (::stat(path.c_str(), &metadata) != 0) return std::optional<UpdateCache>();
  auto text = zelvane_core::files::read_file(path);
  if (!text) return std::unexpected(Error(text.error()));
  TRY_ASSIGN(cache, decode_cache(*text));
  return std::optional<UpdateCache>(std::move(cache));
}

std::expected<void, Error> write_cache(const UpdateCache& cache) {
  TRY_ASSIGN(path, get_cache_path());
  if (auto written = zelvane_core::files::write_file_atomic(path, encode_cache(cache)); !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

}  // namespace zelvane_cli::update
