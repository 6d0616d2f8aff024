// UTF-8 validation used for environment values.
#include <gtest/gtest.h>

#include "zelvane_core/env.hpp"

TEST(Env, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},           {"plain ascii", true}, {"h\xc3\xa9llo", true}, {"\xf0\x9f\xaa\x9e", true},
      {"\xc3", false},      {"\xff", false},       {"\xc0\xaf", false},    {"\xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvane_core::env::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Env, SetGetUnset) {
  zelvane_core::env::set("ZELVANE_ENV_TEST", "a=b");
  EXPECT_EQ(zelvane_core::env::get("ZELVANE_ENV_TEST"), "a=b");
  zelvane_core::env::unset("ZELVANE_ENV_TEST");
  EXPECT_FALSE(zelvane_core::env::get("ZELVANE_ENV_TEST"));
}
