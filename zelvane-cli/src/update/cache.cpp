// The update cache file: its location, its JSON form, and whether it is fresh.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "zelvane_cli/update.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_cli::update {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using error::Error;

constexpr const char* k_cache_file_name = "update_cache.json";
constexpr const char* k_app_folder_name = "zelvane";

}  // namespace

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

std::chrono::system_clock::time_point Timestamp::time_point() const {
  using namespace std::chrono;
  // Far-future values saturate instead of overflowing the clock's range.
  constexpr auto k_max_secs =
      static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count() - 1);
  if (secs_since_epoch >= k_max_secs) return system_clock::time_point::max();
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs_since_epoch) + nanoseconds(nanos_since_epoch)));
}

bool is_fresh(const Timestamp& last_checked, std::chrono::system_clock::time_point now) {
  const auto checked = last_checked.time_point();
  return checked > now || now - checked < k_check_interval;
}

std::string encode_cache(const UpdateCache& cache) {
  json doc;
  doc["last_checked"] = json{{"secs_since_epoch", cache.last_checked.secs_since_epoch},
                             {"nanos_since_epoch", cache.last_checked.nanos_since_epoch}};
  doc["latest_version"] = cache.latest_version ? json(*cache.latest_version) : json(nullptr);
  return doc.dump();
}

std::expected<UpdateCache, Error> decode_cache(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(Error::json(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(Error::json("the update cache is not a JSON object"));
  const auto checked = doc.find("last_checked");
  if (checked == doc.end() || !checked->is_object())
    return std::unexpected(Error::json("missing field `last_checked`"));
  const auto secs = checked->find("secs_since_epoch");
  const auto nanos = checked->find("nanos_since_epoch");
  if (secs == checked->end() || !secs->is_number_unsigned()) {
    return std::unexpected(Error::json("missing or invalid field `secs_since_epoch`"));
  }
  if (nanos == checked->end() || !nanos->is_number_unsigned() || nanos->get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected(Error::json("missing or invalid field `nanos_since_epoch`"));
  }
  UpdateCache cache;
  cache.last_checked.secs_since_epoch = secs->get<std::uint64_t>();
  // Nanoseconds past a whole second carry over, as a duration would.
  const auto all_nanos = nanos->get<std::uint64_t>();
  cache.last_checked.secs_since_epoch += all_nanos / 1'000'000'000u;
  cache.last_checked.nanos_since_epoch = static_cast<std::uint32_t>(all_nanos % 1'000'000'000u);
  if (const auto latest = doc.find("latest_version"); latest != doc.end() && !latest->is_null()) {
    if (!latest->is_string()) return std::unexpected(Error::json("invalid field `latest_version`"));
    cache.latest_version = latest->get<std::string>();
  }
  return cache;
}

std::expected<fs::path, Error> get_cache_path() {
  const auto cache_dir = zelvane_core::dirs::cache_dir();
  if (!cache_dir) return std::unexpected(Error::other("Could not find cache directory"));
  const auto folder = *cache_dir / k_app_folder_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(zelvane_core::error::IoError::from_code(ec)));
  return folder / k_cache_file_name;
}

std::expected<std::optional<UpdateCache>, Error> read_cache() {
  TRY_ASSIGN(path, get_cache_path());
  struct stat metadata {};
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
