// 128-bit connection identifiers: written as lowercase hyphenated text, read
// in the usual textual forms (hyphenated, 32 hex digits, braced, URN).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dravik_lib::shared {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero bits).
  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random (version 4) identifier from the system's secure random source.
  static Uuid random();
  // Reads hyphenated, simple (32 digits), braced or "urn:uuid:" text in either letter case.
  static std::optional<Uuid> parse(std::string_view text);

  // The 16 bytes in their standard big-endian order.
  const Bytes& bytes() const { return bytes_; }
  // 36-character lowercase hyphenated text, e.g. "00000000-0000-0000-0000-000000000001".
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace dravik_lib::shared

template <>
struct std::hash<dravik_lib::shared::Uuid> {
  std::size_t operator()(const dravik_lib::shared::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
