// Small text helpers shared by every module: ASCII lower case and byte counts
// for people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane_core::text {

// `text` with A-Z lowered; every other byte as it is.
std::string to_lower(std::string_view text);

// True when `a` and `b` are equal but for the case of A-Z.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// How format_bytes counts: decimal "KB"/"MB"... of 1000 with one decimal, or
// binary "KiB"/"MiB"... of 1024 with two. Below one unit both print "N B".
enum class ByteUnits { decimal, binary };

// `bytes` in the largest unit that keeps the number at least 1: "999 B",
// "1.5 KB" (decimal) or "1.50 KiB" (binary).
std::string format_bytes(std::uint64_t bytes, ByteUnits units);

// `text` with &, <, >, " and ' replaced by their HTML entities, for text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace zelvane_core::text
