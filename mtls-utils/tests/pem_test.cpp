// PEM writing and reading, cross-checked against OpenSSL's own PEM codec.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "mtls_utils/pem.hpp"

namespace {
using mtls_utils::pem::Der;
using mtls_utils::pem::LineEnding;

// Decodes the single PEM block of `text` with OpenSSL: (label, bytes).
std::pair<std::string, Der> openssl_decode(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &length);
  BIO_free(bio);
  if (ok != 1) return {};
  std::pair<std::string, Der> out{name, Der(data, data + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

TEST(Pem, EncodedBlocksReadBackWithOpensslAndOurParser) {
  for (const size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 1000u}) {
    for (const auto ending : {LineEnding::lf, LineEnding::crlf}) {
      SCOPED_TRACE(size);
      Der der(size);
      for (size_t i = 0; i < size; ++i) der[i] = static_cast<unsigned char>(i * 37 + 11);
      const std::string text = mtls_utils::pem::encode_pem("TEST BLOCK", der, ending);
      const std::string eol = ending == LineEnding::crlf ? "\r\n" : "\n";
      EXPECT_TRUE(text.starts_with("-----BEGIN TEST BLOCK-----" + eol));
      EXPECT_TRUE(text.ends_with("-----END TEST BLOCK-----" + eol));
      if (size > 0) {
        EXPECT_EQ(openssl_decode(text), std::make_pair(std::string("TEST BLOCK"), der));
      }
      const auto parsed = mtls_utils::parse_pem_blocks(text);
      ASSERT_TRUE(parsed) << parsed.error().text();
      ASSERT_EQ(parsed->size(), 1u);
      EXPECT_EQ((*parsed)[0].label, "TEST BLOCK");
      EXPECT_EQ((*parsed)[0].der, der);
    }
  }
}

TEST(Pem, LaxLayoutIsAccepted) {
  // Leading explanatory text, indented and unevenly wrapped base64, trailing
  // spaces, a stray END line outside any block, and no final newline.
  const std::string text =
      "Subject: something\n-----END NOTHING-----\n  -----BEGIN A-----  \n AQID\nBA==  \n-----END A-----\n"
      "between\n-----BEGIN B C-----\r\n\r\n-----END B C-----";
  const auto parsed = mtls_utils::parse_pem_blocks(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].label, "A");
  EXPECT_EQ((*parsed)[0].der, (Der{1, 2, 3, 4}));
  EXPECT_EQ((*parsed)[1].label, "B C");
  EXPECT_TRUE((*parsed)[1].der.empty());
}

}  // namespace
