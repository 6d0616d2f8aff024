// The release feed's answers, asked directly: latest-release choice, the
// asset objects, the redirect to the bytes, forced statuses and refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "devserver/components.hpp"
#include "test_support/temp_home.hpp"

namespace fs = std::filesystem;
using devserver::HttpReply;
using devserver::HttpRequest;
using nlohmann::json;

namespace {

// Calls the release handler in-process, with files in a temporary directory as its only data, so
// no server or socket is involved. A test lays out owner/repo/tag/asset files with put, asks
// through get or latest, and compares the reply. Small control files beside them (latest, status,
// and .sha256 files next to assets) change what is answered, and tests rewrite them between
// requests, expecting the next reply to follow. This host is sent with each request and must
// reappear in the URLs of the replies.
constexpr const char* k_host = "127.9.9.9:4000";

// GoogleTest builds a new fixture for each test, so each one starts with an empty release
// directory and files cannot leak from one test to another.
class ReleaseFeed : public ::testing::Test {
 protected:
  ReleaseFeed() : dir_(test_support::make_temp_dir("releases")) { services_.options.release_dir = dir_; }
  ~ReleaseFeed() override { fs::remove_all(dir_); }

  // Missing parent directories are created and an existing file is replaced. The temporary stream
  // closes at the end of the statement, so the bytes are on disk before the next request.
  void put(const fs::path& relative, const std::string& bytes) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << bytes;
  }

  // An empty optional means the handler did not claim the path, which is different from a 404
  // reply.
  std::optional<HttpReply> get(const std::string& target, const std::string& accept = "application/vnd.github+json") {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    request.headers = {{"host", k_host}, {"accept", accept}};
    return devserver::handle_release_request(request, services_);
  }

  // For requests that should succeed; tests that expect another status use get.
  json latest(const std::string& repo = "acme/tool") {
    auto reply = get("/repos/" + repo + "/releases/latest");
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body);
  }

  fs::path dir_;
  devserver::Services services_;
};

// Worked out apart from the handler, so the digest test compares two separate computations. Each
// byte gives two lower-case digits, high half first: 0xa7 becomes "a7", and 32 bytes become 64
// characters.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out += k_hex[digest[i] >> 4];
    out += k_hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

TEST_F(ReleaseFeed, OtherPathsAreNotTheFeedsBusiness) {
  // These must come back unclaimed, not as 404, so that the caller can still pass them to another
  // handler.
  EXPECT_FALSE(get("/api/v1/domains/cli"));
  EXPECT_FALSE(get("/"));
}

TEST_F(ReleaseFeed, LatestIsTheHighestReleasedTagUnlessNamed) {
  // Compared as text, v0.9.0 would beat v0.10.0, because '9' sorts after '1'. Compared as numbers,
  // 10 is greater than 9.
  for (const char* tag : {"v0.9.0", "v0.10.0", "v0.2.0", "v1.0.0-rc.1", "nightly"})
    put(fs::path("acme/tool") / tag / "a", "x");
  EXPECT_EQ(latest()["tag_name"], "v0.10.0");  // numeric, not text, order; pre-release and non-version tags skipped
  // The named tag wins even though it is a pre-release that the automatic choice skipped. The
  // newline at the end of the file must not become part of the tag.
  put("acme/tool/latest", "v1.0.0-rc.1\n");
  const auto named = latest();
  EXPECT_EQ(named["tag_name"], "v1.0.0-rc.1");
  EXPECT_EQ(named["prerelease"], true);
}

TEST_F(ReleaseFeed, AssetsCarrySizeDigestAndUrlsOnTheRequestHost) {
  const std::string bytes = "#!/bin/sh\necho zelvane 0.2.0\n";
  put("acme/tool/v0.2.0/zelvane-x86_64-unknown-linux-gnu", bytes);
  put("acme/tool/v0.2.0/notes.txt", "n");
  put("acme/tool/v0.2.0/.hidden", "h");
  const auto release = latest();
  // Three files were written, but the one whose name starts with a dot is not listed.
  ASSERT_EQ(release["assets"].size(), 2u);
  // Assets come in name order, so notes.txt is at 0 and the binary at 1.
  const auto& asset = release["assets"][1];
  EXPECT_EQ(asset["name"], "zelvane-x86_64-unknown-linux-gnu");
  EXPECT_EQ(asset["size"], bytes.size());
  EXPECT_EQ(asset["digest"], "sha256:" + sha256_hex(bytes));
  EXPECT_EQ(asset["content_type"], "application/octet-stream");
  // The id is taken from the reply, so the test does not depend on how it is chosen.
  const std::string id = std::to_string(asset["id"].get<std::uint32_t>());
  EXPECT_EQ(asset["url"], std::string("http://") + k_host + "/repos/acme/tool/releases/assets/" + id);
  EXPECT_EQ(
      asset["browser_download_url"],
      std::string("http://") + k_host + "/repos/acme/tool/releases/download/v0.2.0/zelvane-x86_64-unknown-linux-gnu");

  // The asset URL: its object by default, a redirect to the bytes for octet-stream.
  const auto object = get("/repos/acme/tool/releases/assets/" + id);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->status, 200);
  EXPECT_EQ(json::parse(object->body)["name"], "zelvane-x86_64-unknown-linux-gnu");
  const auto redirect = get("/repos/acme/tool/releases/assets/" + id, "application/octet-stream");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  std::string location;
  for (const auto& [name, value] : redirect->headers) {
    // If the header is missing, location stays empty and the comparison below fails.
    if (name == "Location") location = value;
  }
  EXPECT_EQ(location, asset["browser_download_url"]);
  const auto download = get(location.substr(location.find("/repos/")), "*/*");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, bytes);
}

TEST_F(ReleaseFeed, SidecarReplacesOrRemovesTheDigest) {
  put("acme/tool/v0.2.0/lying", "real bytes");
  put("acme/tool/v0.2.0/lying.sha256", "sha256:0000\n");
  put("acme/tool/v0.2.0/plain", "p");
  put("acme/tool/v0.2.0/plain.sha256", "");
  const auto assets = latest()["assets"];
  // Four files give two assets: the .sha256 files are not listed themselves.
  ASSERT_EQ(assets.size(), 2u);
  // The sidecar's text is published as it stands, without its newline, although it does not match
  // the real bytes. This lets a client be tested against a wrong digest.
  EXPECT_EQ(assets[0]["digest"], "sha256:0000");
  // An empty sidecar drops the field altogether; it does not become an empty string.
  EXPECT_FALSE(assets[1].contains("digest"));
}

TEST_F(ReleaseFeed, StatusFileForcesTheReply) {
  put("acme/tool/v0.2.0/a", "x");
  // The release itself is valid, so only the status file can cause these replies. Each round
  // overwrites the file from the round before.
  for (const int status : {403, 404, 500}) {
    put("acme/tool/status", std::to_string(status));
    const auto reply = get("/repos/acme/tool/releases/latest");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_TRUE(json::parse(reply->body).contains("message"));
  }
}

TEST_F(ReleaseFeed, UnknownOrUnsafeTargetsAreNotFound) {
  put("acme/tool/v0.2.0/a", "x");
  // Creates a repository directory that has no release in it.
  put("acme/empty/.keep", "");
  // This file really exists at the root: from acme/tool, "../../secret.txt" leads to it. A 404 for
  // that target therefore shows that the path was refused, not that the file was missing.
  put("secret.txt", "s");
  // The long asset id, 99999999999999, does not fit in 32 bits, and "abc" is no number; both must
  // end as a plain 404 like an unknown id.
  const char* targets[] = {
      "/repos/acme/other/releases/latest",
      "/repos/acme/empty/releases/latest",
      "/repos/acme/tool/releases/assets/1",
      "/repos/acme/tool/releases/assets/abc",
      "/repos/acme/tool/releases/assets/99999999999999",
      "/repos/acme/tool/releases/download/v0.2.0/missing",
      "/repos/acme/tool/releases/download/../../secret.txt",
      "/repos/acme/../releases/latest",
      "/repos/acme/tool/releases/latest/",
      "/repos/acme/tool/tags",
  };
  for (const char* target : targets) {
    const auto reply = get(target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
  }
  // With no release directory set, feed paths are still claimed and answered with 404, not left to
  // other handlers.
  services_.options.release_dir.reset();
  const auto reply = get("/repos/acme/tool/releases/latest");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}
