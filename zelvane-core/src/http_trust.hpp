// The trust store of the HTTP client: the built-in public roots, and the
// user's own anchors from ZELVANE_CA_FILE when the real environment names one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zelvane_core::http::detail {

// The largest ZELVANE_CA_FILE read; a bundle of every public root is about 200 KiB.
inline constexpr std::uint64_t k_max_anchor_file = 1024 * 1024;

// The path captured from ZELVANE_CA_FILE at start-up, if any.
std::optional<std::string> user_trust_anchor_file();

// The PEM bundle every https request verifies against: the built-in roots,
// followed by the certificates of the user's file when there is one. Fails
// with a sentence naming the file when it cannot be read or holds no
// certificate, so that a mistyped path is not silently ignored. Blocking.
std::expected<std::string, std::string> trust_bundle();

}  // namespace zelvane_core::http::detail
