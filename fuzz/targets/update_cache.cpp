// Fuzzes the update cache reader. An accepted cache has its nanoseconds below
// one second, writes back to text that reads back to the same cache and the
// same text, and its freshness can be asked at any time without overflow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "zelvane_cli/update.hpp"

namespace {

namespace update = zelvane_cli::update;

bool same(const update::UpdateCache& a, const update::UpdateCache& b) {
  return a.last_checked.secs_since_epoch == b.last_checked.secs_since_epoch &&
         a.last_checked.nanos_since_epoch == b.last_checked.nanos_since_epoch && a.latest_version == b.latest_version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cache = update::decode_cache(text);
  if (!cache) return 0;
  FUZZ_CHECK(cache->last_checked.nanos_since_epoch < 1'000'000'000u);
  const std::string written = update::encode_cache(*cache);
  const auto again = update::decode_cache(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *cache));
  FUZZ_CHECK(update::encode_cache(*again) == written);
  using std::chrono::system_clock;
  for (const auto now : {system_clock::now(), system_clock::time_point{}, system_clock::time_point::max(),
                         system_clock::time_point::min()}) {
    (void)update::is_fresh(cache->last_checked, now);
  }
  return 0;
}
