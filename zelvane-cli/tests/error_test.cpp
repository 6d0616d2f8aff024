// Display and structural renderings of the front end's error and its wrappers.
#include <gtest/gtest.h>

#include "zelvane_cli/error.hpp"

using zelvane_cli::error::Error;
namespace core = zelvane_core::error;

TEST(CliError, DisplayAddsPrefixOnlyWhereTheVariantHasOne) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Error::other("plain"), "plain", "Other(\"plain\")"},
      {api_client::error::Error::other("T"), "API client error: An unexpected error occurred: T", "Api(Other(\"T\"))"},
      {dravik_lib::error::Error(core::Error::timeout(), dravik_lib::error::Cause::timeout),
       "Timeout error: deadline has elapsed", "Dravik(Timeout(Elapsed(())))"},
      {core::Error::other("x"), "An unexpected error occurred: x", "Core(Other(\"x\"))"},
      {mtls_utils::error::Error::other("m"), "mTLS utility error: An unexpected error occurred: m",
       "Mtls(Other(\"m\"))"},
      {Error::json("bad"), "JSON error: bad", "Json(Error(\"bad\"))"},
      {zelvane_core::http::Error{"down"}, "HTTP request error: down", "Http(reqwest::Error { \"down\" })"},
      {Error::other("say \"hi\"\n"), "say \"hi\"\n", "Other(\"say \\\"hi\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CliError, IoErrorsCarryTheSystemText) {
  // ENOENT is 2 on Linux, hence "os error 2" after the system's text.
  const Error e = core::IoError::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), Error::Kind::Io);
}
