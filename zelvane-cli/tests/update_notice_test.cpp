// Whether a latest version is announced, and the notice's text and colour.
#include <gtest/gtest.h>

#include "zelvane_cli/update.hpp"
#include "zelvane_core/env.hpp"

namespace update = zelvane_cli::update;

// Checks the decision to announce a version separately from the printing. update_notice strips
// leading v's, compares the result with the running 0.1.0 and returns the text or nothing;
// notify_if_update_available writes that text to standard error, with colour governed by the
// environment.
TEST(UpdateNotice, AnnouncesOnlyNewerVersions) {
  struct Case {
    const char* latest;
    const char* shown;  // the normalised latest version, or nullptr for no notice
  };
  // A pre-release ranks below its own release: 0.1.0-rc.1 is older than 0.1.0, yet 0.1.1-rc.1 is
  // newer. Text that is not a full three-part version, such as v0.2, gives no notice and no error.
  const Case cases[] = {
      {"v0.2.0", "0.2.0"},
      {"0.2.0", "0.2.0"},
      {"vv1.2.0", "1.2.0"},
      {"v0.1.1-rc.1", "0.1.1-rc.1"},
      {"0.1.0+build1", "0.1.0+build1"},  // build metadata ranks above none
      {"v0.1.0", nullptr},
      {"0.1.0-rc.1", nullptr},
      {"0.0.9", nullptr},
      {"V0.2.0", nullptr},  // only lowercase v is removed
      {"v0.2", nullptr},
      {"latest", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto notice = update::update_notice(c.latest);
    if (c.shown == nullptr) {
      EXPECT_FALSE(notice) << c.latest;
    } else {
      ASSERT_TRUE(notice) << c.latest;
      EXPECT_EQ(*notice, std::string("A new version of Zelvane is available: 0.1.0 -> ") + c.shown +
                             ". Run 'zelvane update' to install it.");
    }
  }
}

TEST(UpdateNotice, PrintedOnStandardErrorInYellowWhenColourIsOn) {
  struct Case {
    // A null pointer means the variable is unset for that case.
    const char* no_color;
    const char* clicolor_force;
    std::string expected;
  };
  const std::string text = "A new version of Zelvane is available: 0.1.0 -> 0.2.0. Run 'zelvane update' to install it.";
  // With both variables set, NO_COLOR wins.
  const Case cases[] = {
      {nullptr, "1", "\n\x1b[33m" + text + "\x1b[0m\n"},
      {"1", "1", "\n" + text + "\n"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] :
         {std::pair{"NO_COLOR", c.no_color}, std::pair{"CLICOLOR_FORCE", c.clicolor_force}}) {
      if (value) {
        zelvane_core::env::set(name, value);
      } else {
        zelvane_core::env::unset(name);
      }
    }
    // Captured output is not a terminal, so colour shows up only because CLICOLOR_FORCE asks for
    // it.
    testing::internal::CaptureStderr();
    update::notify_if_update_available("v0.2.0");
    // Equal to the running version, so it must add nothing to the single expected notice.
    update::notify_if_update_available("v0.1.0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
  zelvane_core::env::unset("CLICOLOR_FORCE");
}
