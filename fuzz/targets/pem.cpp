// Fuzzes PEM loading. Accepted text yields blocks whose DER is no longer than
// the base64 could hold; writing the blocks back out (LF and CRLF) reads back
// to the same labels and bytes; wiping leaves only zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "mtls_utils/pem.hpp"

namespace {

namespace pem = mtls_utils::pem;

bool same_blocks(const std::vector<pem::PemBlock>& a, const std::vector<pem::PemBlock>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.label == y.label && x.der == y.der; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = pem::parse_pem_blocks(text);
  if (!blocks) {
    FUZZ_CHECK(!blocks.error().text().empty());
    return 0;
  }
  std::size_t der_bytes = 0;
  for (const auto& block : *blocks) der_bytes += block.der.size();
  FUZZ_CHECK(der_bytes <= size / 4 * 3);

  for (const auto ending : {pem::LineEnding::lf, pem::LineEnding::crlf}) {
    std::string written;
    for (const auto& block : *blocks) written += pem::encode_pem(block.label, block.der, ending);
    const auto reread = pem::parse_pem_blocks(written);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(same_blocks(*reread, *blocks));
  }

  pem::wipe_blocks(*blocks);
  for (const auto& block : *blocks) {
    FUZZ_CHECK(std::all_of(block.der.begin(), block.der.end(), [](unsigned char b) { return b == 0; }));
  }
  return 0;
}
