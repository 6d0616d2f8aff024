// Reading release objects and choosing the asset for a target.
#include <gtest/gtest.h>

#include "update/release.hpp"
#include "update/target.hpp"

namespace update = zelvane_cli::update;
using Kind = update::UpdateError::Kind;

// Follows a release from JSON text to the asset to download. parse_release yields the tag, the
// version and the asset list, or an error kind; choose_asset then picks from such a list by name
// for a target. archive_extension tells packed assets from plain executables, and build_target
// supplies the target of the running build.
TEST(UpdateRelease, ReadsTagAndAssets) {
  const auto release = update::parse_release(R"({"tag_name":"vv0.2.0","name":"x","assets":[
      {"name":"a","url":"http://h/assets/1","size":12,"digest":"sha256:ab"},
      {"name":"b","url":"http://h/assets/2","digest":null}]})");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->tag, "vv0.2.0");
  // The tag is kept as published, while the version loses every leading v.
  EXPECT_EQ(release->version, "0.2.0");
  ASSERT_EQ(release->assets.size(), 2u);
  EXPECT_EQ(release->assets[0].api_url, "http://h/assets/1");
  EXPECT_EQ(release->assets[0].size, 12u);
  EXPECT_EQ(release->assets[0].digest, "sha256:ab");
  // An absent size and a null digest both read as no value, so neither makes the release
  // malformed.
  EXPECT_FALSE(release->assets[1].size);
  EXPECT_FALSE(release->assets[1].digest);
}

TEST(UpdateRelease, RefusesMalformedReleases) {
  struct Case {
    const char* body;
    Kind kind;
  };
  // Json is for text that does not parse; valid JSON of the wrong shape is Release. A single bad
  // asset, here one without a url or one that is a number, refuses the whole release.
  const Case cases[] = {
      {"<html>", Kind::Json},
      {"[]", Kind::Release},
      {R"({"assets":[]})", Kind::Release},
      {R"({"tag_name":1,"assets":[]})", Kind::Release},
      {R"({"tag_name":"v1.0.0"})", Kind::Release},
      {R"({"tag_name":"v1.0.0","assets":[{"name":"a"}]})", Kind::Release},
      {R"({"tag_name":"v1.0.0","assets":[3]})", Kind::Release},
  };
  for (const auto& c : cases) {
    const auto release = update::parse_release(c.body);
    ASSERT_FALSE(release) << c.body;
    EXPECT_EQ(release.error().kind, c.kind) << c.body;
  }
}

TEST(UpdateRelease, ChoosesTheExactNameElseTheFirstAssetNamingTheTarget) {
  const update::Target mac{"x86_64-apple-darwin", "macos", "x86_64"};
  const update::Target linux_arm{"aarch64-unknown-linux-gnu", "linux", "aarch64"};
  struct Case {
    update::Target target;
    std::vector<std::string> names;
    const char* chosen;  // nullptr = none
  };
  const Case cases[] = {
      {mac, {"zelvane-x86_64-apple-darwin"}, "zelvane-x86_64-apple-darwin"},
      {mac, {"notes.txt", "zelvane-macos-x86_64", "zelvane-x86_64-apple-darwin"}, "zelvane-x86_64-apple-darwin"},
      {mac, {"notes.txt", "zelvane-macos-x86_64", "zelvane-x86_64-apple-darwin.tar.gz"}, "zelvane-macos-x86_64"},
      {mac, {"zelvane-linux-amd64"}, nullptr},
      {mac, {"zelvane-macos-aarch64", "zelvane-linux-x86_64"}, nullptr},
      {mac, {}, nullptr},
      {linux_arm,
       {"zelvane-x86_64-unknown-linux-gnu", "zelvane-aarch64-unknown-linux-gnu"},
       "zelvane-aarch64-unknown-linux-gnu"},
      {linux_arm, {"zelvane_linux_aarch64.bin"}, "zelvane_linux_aarch64.bin"},
      {mac, {"zelvane-devserver-x86_64-apple-darwin", "zelvane-x86_64-apple-darwin"}, "zelvane-x86_64-apple-darwin"},
      {mac, {"zelvane-x86_64-apple-darwin.sig", "zelvane-x86_64-apple-darwin"}, "zelvane-x86_64-apple-darwin"},
      // Another program's asset is never taken by the substring fallback.
      {mac, {"zelvane-devserver-x86_64-apple-darwin"}, nullptr},
      {mac, {"zelvane-devserver-macos-x86_64", "zelvane-macos-x86_64"}, "zelvane-macos-x86_64"},
  };
  for (const auto& c : cases) {
    std::vector<update::ReleaseAsset> assets;
    for (const auto& name : c.names) assets.push_back({name, "http://h/" + name, std::nullopt, std::nullopt});
    const auto chosen = update::choose_asset(assets, c.target);
    if (c.chosen == nullptr) {
      EXPECT_FALSE(chosen) << c.target.triple;
    } else {
      ASSERT_TRUE(chosen) << c.target.triple;
      EXPECT_EQ(chosen->name, c.chosen);
    }
  }
}

TEST(UpdateRelease, RecognisesArchives) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // The extension must end the name and follow a dot, so zip-zelvane is no archive. A tar.gz is
  // reported whole, while a bare .gz does not count.
  const Case cases[] = {
      {"zelvane-x86_64-apple-darwin.tar.gz", "tar.gz"},
      {"zelvane.tgz", "tgz"},
      {"zelvane.tar", "tar"},
      {"zelvane.zip", "zip"},
      {"zelvane-x86_64-apple-darwin", nullptr},
      {"zelvane.gz", nullptr},
      {"zip-zelvane", nullptr},
  };
  for (const auto& c : cases) {
    const auto extension = update::archive_extension(c.name);
    if (c.extension == nullptr) {
      EXPECT_FALSE(extension) << c.name;
    } else {
      EXPECT_EQ(extension, c.extension) << c.name;
    }
  }
}

TEST(UpdateRelease, ThisBuildHasATarget) {
  const auto target = update::build_target();
  ASSERT_TRUE(target);
  // The architecture must be spelled as in the triple, like aarch64 in aarch64-unknown-linux-gnu.
  EXPECT_NE(target->triple.find(target->arch), std::string::npos);
}
