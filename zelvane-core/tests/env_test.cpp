// The environment: values read and written under its lock, and as the process inherited it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zelvane_core/env.hpp"

// Writes variables through the env functions and reads back both the current value and the one
// from before the first change. The environment belongs to the whole process, so the tests use
// different variable names to keep out of each other's way.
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
  // A second write is needed here: if each set recorded the value it replaced, inherited would now
  // give "from .env".
  zelvane_core::env::set("ZELVANE_ENV_INHERITED", "from .env.local");
  EXPECT_EQ(zelvane_core::env::get("ZELVANE_ENV_INHERITED"), "from .env.local");
  EXPECT_EQ(zelvane_core::env::inherited("ZELVANE_ENV_INHERITED"), "from the shell");

  zelvane_core::env::set("ZELVANE_ENV_NOT_INHERITED", "from .env");
  EXPECT_FALSE(zelvane_core::env::inherited("ZELVANE_ENV_NOT_INHERITED"));
  zelvane_core::env::unset("ZELVANE_ENV_INHERITED");
  EXPECT_EQ(zelvane_core::env::inherited("ZELVANE_ENV_INHERITED"), "from the shell");
}
