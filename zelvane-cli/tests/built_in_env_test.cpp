// The line rules of the built-in environment text.
#include <gtest/gtest.h>

#include "zelvane_cli/built_in_env.hpp"
#include "zelvane_core/env.hpp"

using zelvane_core::env::get;

TEST(BuiltInEnv, LineRules) {
  // Spaces and the carriage return around ZT_A are trimmed, ZT_C splits at its first equals sign,
  // the line without one is skipped, and ZT_D is set but empty.
  zelvane::apply_env_text("  ZT_A=one  \r\n# ZT_B=comment\n\nZT_C=x=y\nno equals sign\nZT_D=");
  EXPECT_EQ(get("ZT_A"), "one");
  EXPECT_FALSE(get("ZT_B"));
  EXPECT_EQ(get("ZT_C"), "x=y");
  EXPECT_EQ(get("ZT_D"), "");
}

// The blank line before MIRROR_HOST counts as one of the five.
TEST(BuiltInEnv, TextHasTheFiveLinesInOrder) {
  const auto& text = zelvane::built_in_env_text();
  EXPECT_TRUE(text.starts_with("ZELVANE_API_URL=https://"));
  EXPECT_NE(text.find("/api/v1\nZELVANE_FE_URL=https://"), std::string::npos);
  EXPECT_NE(text.find("\nZELVANE_CLI_DEVICE=laptop\n\nMIRROR_HOST="), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}
