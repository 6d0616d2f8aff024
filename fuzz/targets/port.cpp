// Fuzzes the port parser. A port is accepted exactly when the text, without
// surrounding blanks, is a run of decimal digits worth at most 65535; an
// accepted port printed in decimal parses back to itself, and a refusal
// always says why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "zelvane_cli/prompt.hpp"

namespace {

using zelvane_cli::prompt::parse_port;

constexpr unsigned k_max_port = 65535;

// The value of `text` as a port, read digit by digit, or -1.
long expected_port(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return -1;
  const auto last = text.find_last_not_of(" \t\r");
  long value = 0;
  for (auto i = first; i <= last; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    if (value > k_max_port) return -1;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto port = parse_port(text);
  const long expected = expected_port(text);
  if (!port) {
    FUZZ_CHECK(expected < 0);
    FUZZ_CHECK(!port.error().empty());
    return 0;
  }
  FUZZ_CHECK(expected == *port);
  const auto again = parse_port(std::to_string(*port));
  FUZZ_CHECK(again && *again == *port);
  return 0;
}
