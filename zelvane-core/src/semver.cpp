// Semantic-version parsing and ordering.
#include "zelvane_core/semver.hpp"

#include <algorithm>
#include <charconv>

namespace zelvane_core::semver {
namespace {

// Parses version text into numbers and identifier lists, writes it back, and orders versions.
// Version::parse() cuts the text into build, pre-release and core, then checks each with the
// helpers above it; one bad part refuses the whole text. compare() goes through the same parts by
// weight and stops at the first difference. No state is kept between calls.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits only, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // The sign and space checks come for free here: "+1" and " 1" are not all digits. "0" passes,
  // "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone do not prove that the number fits: 18446744073709551616 is one past the 64-bit
  // maximum, and from_chars reports it as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, which is how stray dots get refused later: "1..2" gives three parts with
// an empty one in the middle, and "" gives one empty part. The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Dot-separated identifiers; numeric pre-release identifiers may not have
// leading zeros (build identifiers may).
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_strict) {
  std::vector<std::string> out;
  for (auto part : split(s, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    if (numeric_strict && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// Numeric identifiers compare as numbers and come before those with letters or dashes, which
// compare as text: "2" < "10" < "alpha" < "beta".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Compare numerically without overflow: strip leading zeros, then length, then text.
    const auto a_trim = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    // For "0" nothing but zeros is found and the search gives npos; std::min turns that into the
    // size, so substr yields an empty view instead of throwing.
    const auto b_trim = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the larger one: "9" is below "10" though its text
    // sorts after it.
    if (a_trim.size() != b_trim.size()) return a_trim.size() <=> b_trim.size();
    if (const auto c = a_trim.compare(b_trim); c != 0) return c <=> 0;
    return a.size() <=> b.size();  // "01" vs "1" in build metadata: keep the order total
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first differing identifier decides. If one list is a prefix of the other, the shorter is
// less: alpha < alpha.1.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

// An empty result marks the first part, which works because parse() never lets an empty identifier
// through.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

// Cuts from the back: "1.2.3-rc-1+b.01" first loses the build "b.01", then the pre-release "rc-1",
// and leaves "1.2.3". A 'v' in front is refused, as "v1" is not a number.
std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  // The build has to go first because it may contain a dash: in "1.2.3+a-b" the dash would
  // otherwise start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    // Only the first dash separates; later ones belong to the identifiers. "1.2.3-" is refused,
    // since the empty rest splits into one empty part.
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Text accepted by parse() comes back unchanged: numbers cannot have leading zeros, and
// identifiers are stored as written.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks the remaining ties, though SemVer precedence ignores it, and here the
  // bare version is the lower one: 1.0.0 < 1.0.0+a.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

std::string_view strip_v_prefix(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// True for a step up that keeps the leftmost significant part: 1.2.9 to 1.3.0, or 0.3.1 to 0.3.2.
// Under major 0 the minor must stay the same, so 0.3.1 to 0.4.0 is false. Equal numbers are false
// too, and pre-release and build are not looked at.
bool is_compatible_bump(const Version& current, const Version& next) {
  if (current.major == 0 && next.major == 0) return current.minor == next.minor && next.patch > current.patch;
  // A current major of 0 at this point means that next has left 0.x, as in 0.9.0 to 1.0.0.
  if (current.major == 0 || current.major != next.major) return false;
  return next.minor > current.minor || (next.minor == current.minor && next.patch > current.patch);
}

}  // namespace zelvane_core::semver
