// Fuzzes the dotenv reader. Whatever it accepts must be well-formed names, and
// writing the entries back out as dotenv text must read back to the same
// entries: the quoting and escaping rules agree with each other.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "zelvane_cli/dotenv.hpp"

namespace {

using zelvane_cli::dotenv::parse;

// A fixed stand-in for the process environment: a few names are set, one of them empty.
std::optional<std::string> lookup(const std::string& name) {
  if (name == "HOME") return std::string("/home/fuzz");
  if (name == "EMPTY") return std::string();
  if (name == "A") return std::string("${A}$A");
  return std::nullopt;
}

bool is_name(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

// One entry as dotenv text that reads back as exactly `value`: single quotes
// when possible (literal), else double quotes with every special character escaped.
std::string write_entry(const std::string& name, const std::string& value) {
  if (value.find('\'') == std::string::npos) return name + "='" + value + "'\n";
  std::string out = name + "=\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto result = parse(text, lookup);
  std::string written;
  for (const auto& [name, value] : result.entries) {
    FUZZ_CHECK(is_name(name));
    written += write_entry(name, value);
  }
  const auto reread = parse(written, nullptr);
  FUZZ_CHECK(reread.complete);
  FUZZ_CHECK(reread.entries == result.entries);
  return 0;
}
