// Challenge answers and the client side of the challenge exchange.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dravik_lib/auth.hpp"
#include "test_support/async.hpp"

using namespace dravik_lib::shared;
using boost::asio::awaitable;
using boost::asio::ip::tcp;
using dravik_lib::auth::Authenticator;

namespace {

// The answer computed independently with one-shot OpenSSL calls.
std::string reference_answer(const std::string& secret, const unsigned char* data, std::size_t size) {
  // The HMAC key is the SHA-256 digest of the secret, so it is 32 bytes long whatever the secret's
  // length.
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC sets length to 32 for SHA-256, although the buffer has room for the largest digest; the
  // loop below therefore yields 64 characters.
  HMAC(EVP_sha256(), key, sizeof key, data, size, mac, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return hex;
}

}  // namespace

TEST(Authenticator, AnswerIsHexHmacOfTheUuidBytesKeyedBySecretDigest) {
  const Uuid challenge = *Uuid::parse("6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2c");
  // The secrets cover lengths 0 and 1, one longer than SHA-256's 64-byte block, and one with bytes
  // outside ASCII.
  for (const std::string& secret :
       {std::string(), std::string("s"), std::string(200, 'k'), std::string("p\xc3\xa4ss")}) {
    const Authenticator auth(secret);
    const std::string answer = auth.answer(challenge);
    EXPECT_EQ(answer.size(), 64u);
    EXPECT_EQ(answer.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(answer, reference_answer(secret, challenge.bytes().data(), 16)) << secret;
    EXPECT_EQ(answer, auth.answer(challenge));  // copies of the state do not change it
    EXPECT_TRUE(auth.verify(challenge, answer));
    // Over the 36-character text instead of the 16 bytes the digest differs.
    const std::string text = challenge.to_string();
    EXPECT_NE(answer, reference_answer(secret, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  }
  const Authenticator auth("secret");
  // Differs from the first challenge in a single bit, c against d in the last digit.
  const Uuid other = *Uuid::parse("6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2d");
  EXPECT_NE(auth.answer(challenge), auth.answer(other));
  EXPECT_FALSE(auth.verify(other, auth.answer(challenge)));
  EXPECT_NE(Authenticator("other").answer(challenge), auth.answer(challenge));
}

// Each script is written in full before the handshake starts, so one thread can play both ends.
// Failures are checked by their text, the success by the exact bytes that the peer receives.
TEST(Authenticator, ClientHandshakeAnswersAChallengeAndRefusesAnythingElse) {
  const Uuid challenge = *Uuid::parse("00000000-0000-0000-0000-0000000000aa");
  const Authenticator auth("secret");
  // The error is compared as a prefix, which leaves the parser's own wording after "JSON error: "
  // open.
  const struct {
    std::string script;
    bool ok;
    std::string error;
  } cases[] = {
      {std::string(R"({"Challenge":"00000000-0000-0000-0000-0000000000aa"})") + '\0', true, ""},
      {std::string(R"({"Hello":1})") + '\0', false,
       "An unexpected error occurred: expected authentication challenge, but no secret was required"},
      {"", false, "An unexpected error occurred: expected authentication challenge, but no secret was required"},
      {std::string(R"({"Challenge":5})") + '\0', false, "JSON error: "},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto [a, b] = test_support::socket_pair(io);
    Delimited<tcp::socket> codec(std::move(a));
    boost::asio::write(b, boost::asio::buffer(c.script));
    // Ends only the peer's sending side: the client sees end of stream after the script, while its
    // answer can still be read from b.
    b.shutdown(tcp::socket::shutdown_send);
    // The lambda captures nothing and takes pointers as parameters. These are copied into the
    // coroutine frame, so the coroutine does not depend on the lambda object.
    auto result = test_support::run_on(
        io, [](const Authenticator* au, Delimited<tcp::socket>* d) -> awaitable<dravik_lib::error::Result<void>> {
          co_return co_await au->client_handshake(*d);
        }(&auth, &codec));
    // This has to stop the test on a mismatch, since the branch below reads result.error(), which
    // exists only after a failure.
    ASSERT_EQ(result.has_value(), c.ok) << c.script;
    if (!c.ok) {
      EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
      continue;
    }
    // The read below runs until end of stream; without this shutdown it would block forever on the
    // open connection.
    codec.stream().shutdown(tcp::socket::shutdown_send);
    std::string written;
    boost::system::error_code ec;
    // End of stream is the expected way for this read to finish, so it is taken through ec, where
    // the overload without it would throw.
    boost::asio::read(b, boost::asio::dynamic_buffer(written), ec);
    EXPECT_EQ(written, R"({"Authenticate":")" + auth.answer(challenge) + "\"}" + '\0');
  }
}
