// UTF-8 validation of environment values, and the environment as the process inherited it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zelvane_core/env.hpp"

TEST(Env, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},      {"plain ascii", true}, {"h\xc3\xa9llo", true}, {"\xf0\x9f\xaa\x9e", true},
      {"\xc3", false}, {"\xff", false},       {"\xc0\xaf", false},    {"\xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvane_core::env::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Env, SetGetUnset) {
  zelvane_core::env::set("ZELVANE_ENV_TEST", "a=b");
  EXPECT_EQ(zelvane_core::env::get("ZELVANE_ENV_TEST"), "a=b");
  zelvane_core::env::unset("ZELVANE_ENV_TEST");
  EXPECT_FALSE(zelvane_core::env::get("ZELVANE_ENV_TEST"));
}

TEST(Env, InheritedKeepsTheValueFromBeforeTheFirstChange) {
  ::setenv("ZELVANE_ENV_INHERITED", "from the shell", 1);  // as if exported before the process started
  EXPECT_EQ(zelvane_core::env::inherited("ZELVANE_ENV_INHERITED"), "from the shell");
  zelvane_core::env::set("ZELVANE_ENV_INHERITED", "from .env");
  zelvane_core::env::set("ZELVANE_ENV_INHERITED", "from .env.local");
  EXPECT_EQ(zelvane_core::env::get("ZELVANE_ENV_INHERITED"), "from .env.local");
  EXPECT_EQ(zelvane_core::env::inherited("ZELVANE_ENV_INHERITED"), "from the shell");

  zelvane_core::env::set("ZELVANE_ENV_NOT_INHERITED", "from .env");
  EXPECT_FALSE(zelvane_core::env::inherited("ZELVANE_ENV_NOT_INHERITED"));
  zelvane_core::env::unset("ZELVANE_ENV_INHERITED");
  EXPECT_EQ(zelvane_core::env::inherited("ZELVANE_ENV_INHERITED"), "from the shell");
}
