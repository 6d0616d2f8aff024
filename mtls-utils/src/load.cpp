// Loading cert.pem and private.key of a domain as DER.
#include "mtls_utils/load.hpp"

#include <string>

#include "mtls_utils/storage.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"

namespace mtls_utils::load {
using error::Error;

namespace {

// Turns a domain's PEM files into DER. read_blocks locates, reads and decodes one file, and the
// two loaders then pick blocks by exact label. Text and unused key blocks are cleared on the way.
constexpr std::string_view k_certificate_label = "CERTIFICATE";
constexpr std::string_view k_private_key_label = "PRIVATE KEY";

// The PEM blocks of `file` in the domain's folder.
std::expected<std::vector<pem::PemBlock>, Error> read_blocks(std::string_view domain, std::string_view file) {
  TRY_ASSIGN(dir, storage::get_cert_dir(domain));
  auto text = zelvane_core::files::read_file(dir / file);
  if (!text) return std::unexpected(Error::io(text.error()));
  auto blocks = pem::parse_pem_blocks(*text);
  // The blocks hold their own decoded bytes, so the text can go now, before the error check, and a
  // failed parse clears it too.
  zelvane_core::files::secure_wipe(*text);
  if (!blocks) return std::unexpected(Error::io(blocks.error()));
  return std::move(*blocks);
}

}  // namespace

std::expected<std::vector<pem::Der>, Error> load_cert_for_domain(std::string_view domain) {
  TRY_ASSIGN(blocks, read_blocks(domain, storage::k_cert_file));
  std::vector<pem::Der> certificates;
  for (auto& block : blocks) {
    if (block.label == k_certificate_label) certificates.push_back(std::move(block.der));
  }
  return certificates;
}

std::expected<pem::Der, Error> load_private_key_for_domain(std::string_view domain) {
  TRY_ASSIGN(blocks, read_blocks(domain, storage::k_key_file));
  // Starts as the failure, so finding no match still passes through the wipe below.
  std::expected<pem::Der, Error> result =
      std::unexpected(Error::other("No private key found for domain " + std::string(domain)));
  for (auto& block : blocks) {
    if (block.label == k_private_key_label) {
      // Moving empties the block's buffer, so wipe_blocks clears the other blocks but not the
      // result.
      result = std::move(block.der);
      break;
    }
  }
  pem::wipe_blocks(blocks);
  return result;
}

}  // namespace mtls_utils::load
