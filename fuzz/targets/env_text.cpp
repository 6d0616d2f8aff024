// Fuzzes the built-in environment's line rules. Afterwards every name the
// text assigns holds the value of its last assignment (as far as the system's
// environment can hold it: up to the first NUL byte), and the names it does
// not assign are untouched. The fuzzer's own environment is restored after
// each input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "check.hpp"
#include "zelvane_cli/built_in_env.hpp"
#include "zelvane_core/env.hpp"

namespace {

namespace env = zelvane_core::env;

constexpr const char* k_whitespace = " \t\r\n\v\f";
constexpr const char* k_witness = "ZELVANE_FUZZ_WITNESS";
constexpr const char* k_witness_value = "untouched";

// The assignments `text` makes, read independently of the code under test:
// name -> value of its last assignment.
std::map<std::string, std::string> expected_assignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(k_whitespace);
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string trimmed = line.substr(first, line.find_last_not_of(k_whitespace) - first + 1);
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trimmed.substr(0, eq);
    if (name.empty() || name.find('\0') != std::string::npos) continue;  // names the system refuses
    const std::string value = trimmed.substr(eq + 1);
    out[name] = value.substr(0, value.find('\0'));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto expected = expected_assignments(text);

  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : expected) saved[name] = env::get(name);
  const bool witness_assigned = expected.contains(k_witness);
  if (!witness_assigned) env::set(k_witness, k_witness_value);

  zelvane::apply_env_text(text);

  for (const auto& [name, value] : expected) FUZZ_CHECK(env::get(name) == value);
  if (!witness_assigned) FUZZ_CHECK(env::get(k_witness) == std::string(k_witness_value));

  for (const auto& [name, value] : saved) {
    if (value) {
      env::set(name, *value);
    } else {
      env::unset(name);
    }
  }
  env::unset(k_witness);
  return 0;
}
