// Core error renderings.
#include <gtest/gtest.h>

#include "zelvane_core/error.hpp"

using zelvane_core::error::Error;
using zelvane_core::error::IoError;

// Pins the exact texts that display() and debug() give for core errors, so any change of wording
// fails here.
TEST(CoreError, DisplayTexts) {
  EXPECT_EQ(Error::io(IoError::from_errno(ENOENT)).display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(Error::timeout().display(), "Timeout error: deadline has elapsed");
  EXPECT_EQ(Error::json("oops").display(), "JSON error: oops");
  EXPECT_EQ(Error::tls("bad cert").display(), "TLS error: bad cert");
  EXPECT_EQ(Error::other("why").display(), "An unexpected error occurred: why");
  EXPECT_EQ(Error::io(IoError::invalid_data("bad pem")).display(), "I/O error: bad pem");
}

TEST(CoreError, StructuralRenderingQuotesText) {
  EXPECT_EQ(Error::other("a\"b\\c").debug(), "Other(\"a\\\"b\\\\c\")");
  EXPECT_EQ(zelvane_core::error::debug_quote(std::string("\x01")), "\"\\u{1}\"");
}
