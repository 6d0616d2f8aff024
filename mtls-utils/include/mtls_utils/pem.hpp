// PEM text (RFC 7468): reading every block of a file and writing one block.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane_core/error.hpp"

namespace mtls_utils::pem {

// DER bytes of one block.
using Der = std::vector<unsigned char>;

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block, decoded.
struct PemBlock {
  std::string label;
  Der der;
};

// Line endings used when writing PEM text.
enum class LineEnding { lf, crlf };

// Every block of `text` in order; text outside blocks is ignored. A block that
// is never closed, closed under another label, or holds undecodable base64 is
// an IoError of the invalid-data kind.
std::expected<std::vector<PemBlock>, zelvane_core::error::IoError> parse_pem_blocks(std::string_view text);

// `der` as one PEM block with base64 lines of 64 characters.
std::string encode_pem(std::string_view label, const Der& der, LineEnding ending);

// Overwrites the bytes of every block with zeros (for key material).
void wipe_blocks(std::vector<PemBlock>& blocks);

}  // namespace mtls_utils::pem

namespace mtls_utils {
using pem::parse_pem_blocks;
using pem::PemBlock;
}  // namespace mtls_utils
