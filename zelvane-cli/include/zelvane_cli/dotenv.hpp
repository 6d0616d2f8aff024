// A small dotenv reader: NAME=VALUE lines, comments, `export`, single and
// double quotes (escapes, multi-line), ${VAR} substitution, a leading BOM.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane_cli::dotenv {

struct ParseResult {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  bool complete = true;  // false when reading stopped at a malformed entry
};

// Looks a variable up for ${VAR} substitution.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses `text`, stopping at the first malformed entry. Substitution sees the
// entries read before it first, then `lookup`.
ParseResult parse(const std::string& text, const Lookup& lookup);

// The first regular file named `name` in `start` or one of its parents.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start, const std::string& name);

// Finds `name` upwards from the working directory and sets its entries in the
// process environment; every failure is silent.
void load(const std::string& name);

}  // namespace zelvane_cli::dotenv
