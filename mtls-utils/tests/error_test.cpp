// Renderings of the certificate module's error.
#include <gtest/gtest.h>

#include "mtls_utils/error.hpp"

TEST(MtlsError, Renderings) {
  using mtls_utils::error::Error;
  EXPECT_EQ(Error::other("x").display(), "An unexpected error occurred: x");
  EXPECT_EQ(Error::other("x").debug(), "Other(\"x\")");
  const auto io = Error::io(zelvane_core::error::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.display(), "I/O error: No such file or directory (os error 2)");
}
