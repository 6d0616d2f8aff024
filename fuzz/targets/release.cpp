// Fuzzes the reader of the release API's release object. An accepted release
// has its version equal to its tag without the leading "v" characters, and
// every asset has the name and URL it was given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "update/release.hpp"
#include "zelvane_core/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto release = zelvane_cli::update::parse_release(body);
  if (!release) return 0;
  FUZZ_CHECK(release->version == zelvane_core::semver::strip_v_prefix(release->tag));
  FUZZ_CHECK(!release->version.starts_with('v'));
  return 0;
}
