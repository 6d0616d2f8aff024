// A small dotenv reader: NAME=VALUE lines, comments, `export`, single and
// double quotes (escapes, multi-line), ${VAR} substitution, a leading BOM;
// and the rules for which files, and which of their variables, are trusted.
#pragma once

#include <sys/types.h>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane_cli::dotenv {

struct ParseResult {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  bool complete = true;                                      // false when reading stopped at a malformed entry
};

// Looks a variable up for ${VAR} substitution.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses `text`, stopping at the first malformed entry. Substitution sees the
// entries read before it first, then `lookup`.
ParseResult parse(const std::string& text, const Lookup& lookup);

// The first regular file named `name` in `start` or one of its parents.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start, const std::string& name);

// The only variables an environment file may set: the ones this program reads
// for its endpoints, device name and diagnostics. A file found in a cloned
// project or a shared folder must not choose the browser command, the search
// path, proxies, trust settings or the release feed.
inline constexpr std::array<std::string_view, 5> k_file_variables = {
    "ZELVANE_API_URL", "ZELVANE_FE_URL", "ZELVANE_CLI_DEVICE", "MIRROR_HOST", "ZELVANE_LOG"};

// True when an environment file may set `name`.
bool settable_from_file(std::string_view name);

// Why a file of the right name is not used, or "" when it may be read. A file
// must be a regular file owned by this user or by root and not writable by
// group or others: anyone else could have put it in a shared folder such as /tmp.
std::string untrusted_reason(uid_t owner, mode_t mode, uid_t me);

// What loading one environment file did, for the diagnostics written once
// ZELVANE_LOG is known.
struct LoadReport {
  std::string name;                                                    // ".env" or ".env.local"
  std::optional<std::filesystem::path> used;                           // the file read, if any
  std::vector<std::pair<std::filesystem::path, std::string>> refused;  // files passed over, and why
  std::vector<std::string> skipped;                                    // names in the file not applied
};

// Finds `name` upwards from the working directory, passing over files that
// fail untrusted_reason, and sets the entries whose names settable_from_file
// allows. Nothing is printed; every failure leaves the environment as it is.
LoadReport load(const std::string& name);

// Writes the report as debug events: the refused files with the reason and the
// skipped variable names (never their values).
void log_report(const LoadReport& report);

}  // namespace zelvane_cli::dotenv
