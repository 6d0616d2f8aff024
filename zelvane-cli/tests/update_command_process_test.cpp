// `zelvane update` end to end: a copy of the real executable updates itself
// from the devserver's release feed, or fails leaving itself untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <tuple>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "update/target.hpp"
#include "update_feed.hpp"

using namespace update_test;
using test_support::TempHome;

namespace {

// The peak resident memory a capped release read stays under.
#if defined(__SANITIZE_ADDRESS__)
constexpr long k_rss_bound_kib = 256 * 1024;
#else
// 64 MiB, written in KiB because it is compared with max_rss_kib.
constexpr long k_rss_bound_kib = 64 * 1024;
#endif

using namespace std::chrono;

// The tests name their assets with the same target that the program looks for, so they follow the
// machine they are built on. The target must be a known one, since the result is dereferenced
// unchecked.
std::string target_triple() {
  return zelvane_cli::update::build_target()->triple;
}

// A release that is a tiny program reporting its version.
std::string release_program(const std::string& version) {
  // The script ignores its arguments, so running the installed file with --version prints this
  // line and proves which release is in place.
  return "#!/bin/sh\necho \"zelvane " + version + "\"\n";
}

// Gives each test a private copy of the executable that may replace itself, a release feed to
// update from and a home with a fresh cache. Tests that loop over cases clear the feed and call
// restore_exe() before each one, run update(), and then compare the file with the release or call
// expect_untouched(). That last check relies on the identity that restore_exe() recorded.
class UpdateCommand : public ::testing::Test {
 protected:
  UpdateCommand() {
    // The folder must exist before the copy is made in it.
    fs::create_directories(exe_.parent_path());
    restore_exe();
    // A fresh cache keeps the daily check quiet during these runs.
    write_cache(home_, cache_json(hours(1), std::nullopt));
  }

  // Which file is at `exe_`, and whether it was written: inode, size, change times.
  std::tuple<ino_t, off_t, long, long> identity() const {
    struct stat st {};
    // A missing file gives an all-zero identity, which differs from that of a real copy, so a
    // deleted executable counts as changed.
    if (::stat(exe_.c_str(), &st) != 0) return {};
    // The change time is included because a program can set the modification time back but not
    // this one. A rewrite with the same size and modification time would still show.
    return {st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000L + st.st_ctim.tv_nsec};
  }

  // Puts a fresh copy of the real executable in place, unless the copy is still untouched.
  void restore_exe() {
    // Skips the copy when the previous case left the file alone. After a successful update the
    // file is a small script that knows no update command, so the next case needs the real program
    // again.
    if (copied_ && identity() == *copied_) return;
    fs::copy_file(test_support::zelvane_bin(), exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms(0755));
    // Recorded last, because copying and setting the permissions both alter the change time. Taken
    // earlier, the identity would never match an untouched file.
    copied_ = identity();
  }

  // Without an explicit address the command is sent to the fixture's own feed. The answers become
  // its standard input, so an empty string means end of input at once.
  test_support::RunOptions options(const std::string& answers, std::optional<std::string> api_url = {}) const {
    auto result = home_.options();
    result.env["ZELVANE_GITHUB_API_URL"] = api_url.value_or(feed_.api_url());
    result.stdin_data = answers;
    return result;
  }

  // Runs the copy, not the built executable, because a successful update overwrites the file it
  // was started from.
  test_support::RunResult update(const std::string& answers, std::optional<std::string> api_url = {}) const {
    return test_support::run({exe_.string(), "update"}, options(answers, std::move(api_url)));
  }

  // The order of directory entries is unspecified. That does not matter here, as the callers
  // expect exactly one name.
  std::vector<std::string> exe_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exe_.parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // The executable is the copy put in place, never replaced or written since, alone in its folder.
  void expect_untouched(const std::string& label) const {
    // The identity catches a replaced or rewritten file, the size compares it with the built
    // executable, and the folder listing catches staged or backup files left beside it.
    EXPECT_TRUE(copied_ && identity() == *copied_) << label << ": the executable changed";
    EXPECT_EQ(fs::file_size(exe_), fs::file_size(test_support::zelvane_bin())) << label;
    EXPECT_EQ(exe_folder(), std::vector<std::string>{"zelvane"}) << label;
  }

  // The lines an update prints before it decides anything. The caller passes the latest version
  // with its leading v, as the program shows it even for a tag without one.
  std::string head(const std::string& latest) const {
    return "Checking for updates...\nChecking target-arch... " + target_triple() +
           "\nChecking current version... v0.1.0\nChecking latest released version... " + latest + "\n";
  }

  // Members are initialised in this order, and the path of the executable is built from the home's
  // root, so the home has to stay ahead of it.
  TempHome home_;
  ReleaseFeed feed_;
  fs::path exe_ = home_.root() / "bin" / "zelvane";
  // Empty until restore_exe() has run once, which the constructor sees to; that first call
  // therefore always copies.
  std::optional<std::tuple<ino_t, off_t, long, long>> copied_;
};

}  // namespace

// Compares the complete output of a successful update, then the installed bytes, the folder and a
// run of the new program. The tags cover both spellings, with and without a leading v.
TEST_F(UpdateCommand, InstallsTheNewReleaseOverTheRunningCopy) {
  struct Case {
    std::string tag;
    std::string version;
    std::string compatibility;
  };
  // For versions below 1.0 a change of the minor number counts as breaking: from 0.1.0, 0.2.0 is
  // labelled not compatible and 0.1.1 compatible.
  const Case cases[] = {{"v0.2.0", "0.2.0", "*NOT* compatible"}, {"0.1.1", "0.1.1", "compatible"}};
  for (const auto& c : cases) {
    // Removes the releases of the previous case, which would otherwise still be on offer.
    feed_.clear(k_update_repo);
    restore_exe();
    const std::string asset = "zelvane-" + target_triple();
    const std::string program = release_program(c.version);
    // Names the latest release explicitly. The older v0.0.9 and the asset for another platform are
    // published as well and must not be picked.
    feed_.write(std::string(k_update_repo) + "/latest", c.tag);
    feed_.publish(k_update_repo, "v0.0.9", asset, release_program("0.0.9"));
    feed_.publish(k_update_repo, c.tag, "zelvane-linux-amd64", "wrong platform");
    feed_.publish(k_update_repo, c.tag, asset, program);

    const auto result = update("y\n");
    ASSERT_EQ(result.exit_code, 0) << c.tag << "\n" << result.out << result.err;
    // The feed assigns the asset number, so it is replaced by a fixed word before the whole text
    // is compared.
    const std::string out =
        std::regex_replace(result.out, std::regex("/releases/assets/[0-9]+"), "/releases/assets/ID");
    // The path is expected in canonical form, with symbolic links resolved, because the temporary
    // folder may be reached through one. The answer arrives through a pipe and is not echoed, so
    // the line end after the question is the program's own.
    EXPECT_EQ(out, head("v" + c.version) + "New release found! v0.1.0 --> v" + c.version + "\nNew release is " +
                       c.compatibility +
                       "\n\nzelvane release status:\n  * Current exe: " + fs::canonical(exe_).string() +
                       "\n  * New exe release: " + asset + "\n  * New exe download url: " + feed_.api_url() +
                       "/repos/" + k_update_repo + "/releases/assets/ID\n\n" +
                       "The new release will be downloaded/extracted and the existing binary will be replaced.\n" +
                       "Do you want to continue? [Y/n] \nDownloading...\nExtracting archive... Done\n" +
                       "Replacing binary file... Done\nUpdate successful! New version: " + c.version + "\n");
    // Off a terminal the progress bar is drawn once, complete.
    const std::string size = std::to_string(program.size()) + " B";
    EXPECT_NE(result.err.find("] [========================================] " + size + "/" + size + " (0s)\n"),
              std::string::npos)
        << result.err;

    // Exact bytes show that the file is the downloaded asset and not one of the decoys.
    EXPECT_EQ(test_support::slurp(exe_), program);
    EXPECT_EQ(exe_folder(), std::vector<std::string>{"zelvane"});
    // Starting the new file also shows that it was installed with its execute permission, which a
    // comparison of contents cannot tell.
    const auto rerun = test_support::run({exe_.string(), "--version"}, home_.options());
    EXPECT_EQ(rerun.exit_code, 0);
    EXPECT_EQ(rerun.out, "zelvane " + c.version + "\n");
  }
}

// One release serves all cases, since only the answer varies; the executable is what has to be
// restored between them.
TEST_F(UpdateCommand, OnlyAnEmptyAnswerOrYContinues) {
  feed_.publish(k_update_repo, "v0.2.0", "zelvane-" + target_triple(), release_program("0.2.0"));
  struct Case {
    std::string answers;
    bool proceeds;
  };
  // Spaces around the answer are ignored and either case of y is accepted, but "yes" is not. End
  // of input counts like an empty line. In the last case the y on the second line must not help:
  // the first answer decides and the question is not asked again.
  const Case cases[] = {
      {"y\n", true},  {"Y\n", true},   {"  y \n", true}, {"\n", true},     {"", true},
      {"n\n", false}, {"no\n", false}, {"N\n", false},   {"yes\n", false}, {"x\ny\n", false},
  };
  for (const auto& c : cases) {
    restore_exe();
    const auto result = update(c.answers);
    const std::string label = "answer \"" + c.answers + "\"";
    EXPECT_NE(result.out.find("Do you want to continue? [Y/n] "), std::string::npos) << label;
    if (c.proceeds) {
      EXPECT_EQ(result.exit_code, 0) << label << ": " << result.err;
      EXPECT_EQ(test_support::slurp(exe_), release_program("0.2.0")) << label;
    } else {
      EXPECT_EQ(result.exit_code, 1) << label;
      // A refusal has to come before the download, not merely before the file is replaced.
      EXPECT_EQ(result.out.find("Downloading..."), std::string::npos) << label;
      EXPECT_NE(result.err.find("Error: Other(\"update failed: UpdateError: Update aborted\")\n"), std::string::npos)
          << label << ": " << result.err;
      expect_untouched(label);
    }
  }
}

// Equal, pre-release and older versions all end with exit code 0, since having nothing to install
// is not an error. The answer y is supplied so that a wrongly asked question would lead to an
// update and be noticed.
TEST_F(UpdateCommand, NothingNewerMeansNoQuestionAndNoDownload) {
  struct Case {
    std::string tag;
  };
  // The pre-release 0.1.0-rc.2 sorts before the running 0.1.0, so it is not offered although its
  // tag differs.
  const Case cases[] = {{"v0.1.0"}, {"0.1.0-rc.2"}, {"v0.0.1"}};
  for (const auto& c : cases) {
    feed_.clear(k_update_repo);
    restore_exe();
    feed_.publish(k_update_repo, c.tag, "zelvane-" + target_triple(), release_program(c.tag));
    feed_.write(std::string(k_update_repo) + "/latest", c.tag);
    const auto result = update("y\n");
    EXPECT_EQ(result.exit_code, 0) << c.tag << ": " << result.err;
    // Brings both tag spellings to the displayed form: v0.0.1 stays as it is, 0.1.0-rc.2 becomes
    // v0.1.0-rc.2.
    const std::string shown = "v" + std::string(c.tag.starts_with('v') ? c.tag.substr(1) : c.tag);
    // Equality with the whole output leaves no room for a question or a download line.
    EXPECT_EQ(result.out, head(shown) + "Already at the latest version.\n") << c.tag;
    expect_untouched(c.tag);
  }
}

// The cases fail at different stages: configuration, request, version parsing, choice of asset and
// digest check. Whatever the stage, the exit code is 1, the first progress line has been printed
// and the executable is unchanged.
TEST_F(UpdateCommand, FailuresLeaveTheExecutableAsItWas) {
  const std::string repo = k_update_repo;
  const std::string asset = "zelvane-" + target_triple();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // feed layout: path, contents
    std::optional<std::string> api_url;                      // instead of the feed's
    std::string error;                                       // expected in "Error: Other(...)"
  };
  // The digest of 64 zeros is well formed, so that case gets past the format check and fails on
  // comparison with the downloaded bytes. Where the file list is empty and no address is given,
  // the repository does not exist in the feed and the answer is 404.
  const std::vector<Case> cases = {
      {"no asset for this target",
       {{repo + "/v0.2.0/zelvane-linux-amd64", "x"}, {repo + "/v0.2.0/zelvane-macos-arm64", "x"}},
       std::nullopt,
       "update failed: ReleaseError: No asset found for target: `" + target_triple() + "`"},
      {"archive asset",
       {{repo + "/v0.2.0/" + asset + ".tar.gz", "x"}},
       std::nullopt,
       "update failed: ArchiveNotEnabled: the asset `" + asset + ".tar.gz` is a tar.gz archive"},
      {"digest mismatch",
       {{repo + "/v0.2.0/" + asset, release_program("0.2.0")},
        {repo + "/v0.2.0/" + asset + ".sha256", "sha256:" + std::string(64, '0')}},
       std::nullopt,
       "update failed: UpdateError: Checksum mismatch: the release lists sha256:" + std::string(64, '0')},
      {"release refused",
       {{repo + "/v0.2.0/" + asset, "x"}, {repo + "/status", "403"}},
       std::nullopt,
       "update failed: NetworkError: api request failed with status: 403 Forbidden - for: "},
      {"no such repository",
       {},
       std::nullopt,
       "update failed: NetworkError: api request failed with status: 404 Not Found"},
      {"tag is not a version",
       {{repo + "/nightly/" + asset, "x"}, {repo + "/latest", "nightly"}},
       std::nullopt,
       "update failed: SemVerError: invalid version `nightly`"},
      {"unreachable API",
       {},
       "http://127.0.0.1:9",
       "update failed: NetworkError: error sending request for url "
       "(http://127.0.0.1:9/repos/korvath-tech/zelvane-releases/releases/latest)"},
      {"API URL that is not http", {}, "ftp://127.0.0.1:9", "update config failed: ConfigError: "},
  };
  for (const auto& c : cases) {
    feed_.clear(k_update_repo);
    restore_exe();
    for (const auto& [path, contents] : c.files) feed_.write(path, contents);
    const auto result = update("y\n", c.api_url);
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with("Checking for updates...\n")) << c.name << ": " << result.out;
    // The closing quote is left out of the search, so a case may give just the stable beginning of
    // its message.
    EXPECT_NE(result.err.find("Error: Other(\"" + c.error), std::string::npos) << c.name << ": " << result.err;
    expect_untouched(c.name);
  }
}

// The counterpart of the piped runs: on a terminal the bar goes back to the start of its line to
// redraw, instead of being printed once when complete.
TEST_F(UpdateCommand, OnATerminalTheBarIsDrawnInPlace) {
  feed_.publish(k_update_repo, "v0.2.0", "zelvane-" + target_triple(), release_program("0.2.0"));
  test_support::Pty pty({exe_.string(), "update"}, options(""));
  // The answer is sent once the question is on the screen, which is how a user would meet it. The
  // empty line sent next accepts the default.
  ASSERT_TRUE(pty.expect("Do you want to continue? [Y/n] ")) << pty.screen();
  pty.send("\n");
  EXPECT_EQ(pty.wait(), 0) << pty.screen();
  // The carriage return before the elapsed time is the sign of drawing in place.
  EXPECT_NE(pty.screen().find("\r[00:00:0"), std::string::npos) << pty.screen();
  EXPECT_NE(pty.screen().find("] [========================================] "), std::string::npos) << pty.screen();
  EXPECT_NE(pty.screen().find("Update successful! New version: 0.2.0"), std::string::npos) << pty.screen();
  EXPECT_EQ(test_support::slurp(exe_), release_program("0.2.0"));
}

namespace {

// The SHA-256 of `bytes` as lower-case hex, computed by the system's sha256sum.
std::string sha256_of(const std::string& bytes) {
  // The bytes go in through standard input. The tool prints 64 hex digits followed by a file name,
  // which the cut removes; if it fails, the result is shorter than 64, and the caller asserts the
  // length.
  test_support::RunOptions options;
  options.stdin_data = bytes;
  const auto result = test_support::run({"sha256sum"}, options);
  return result.out.substr(0, 64);
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A file of `size` copies of `fill` in a fresh temporary folder.
fs::path filled_file(const std::string& name, std::size_t size, char fill) {
  // The folder is new for each call and belongs to the caller, who removes it through the parent
  // of the returned path.
  const auto path = test_support::make_temp_dir("hostile") / name;
  // The stream is a temporary, so the data is flushed and the file closed before the path is
  // handed out.
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
  return path;
}

}  // namespace

TEST_F(UpdateCommand, OnlyAWellFormedSha256DigestLetsTheDownloadStart) {
  const std::string asset = "zelvane-" + target_triple();
  const std::string program = release_program("0.2.0");
  const std::string hex = sha256_of(program);
  ASSERT_EQ(hex.size(), 64u);
  struct Case {
    std::string name;
    std::string digest;                // advertised; "" = none at all
    std::optional<std::string> error;  // none = installed
  };
  const std::string unverifiable = "the executable cannot be verified";
  const std::vector<Case> cases = {
      {"no digest", "", unverifiable},
      {"63 hex digits", "sha256:" + hex.substr(1), unverifiable},
      {"65 hex digits", "sha256:" + hex + "0", unverifiable},
      {"not hex", "sha256:" + std::string(63, '0') + "g", unverifiable},
      {"another algorithm", "sha512:" + hex + hex, unverifiable},
      {"no prefix", hex, unverifiable},
      {"upper-case prefix, other bytes", "SHA256:" + std::string(64, 'A'), "Checksum mismatch"},
      {"upper-case prefix and digits", "SHA256:" + upper(hex), std::nullopt},
      {"mixed case", "Sha256:" + hex, std::nullopt},
  };
  for (const auto& c : cases) {
    feed_.clear(k_update_repo);
    restore_exe();
    feed_.publish(k_update_repo, "v0.2.0", asset, program);
    feed_.write(std::string(k_update_repo) + "/v0.2.0/" + asset + ".sha256", c.digest);
    const auto result = update("y\n");
    if (!c.error) {
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
      EXPECT_EQ(test_support::slurp(exe_), program) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.out << result.err;
    EXPECT_NE(result.err.find("Error: Other(\"update failed: UpdateError: "), std::string::npos) << c.name;
    EXPECT_NE(result.err.find(*c.error), std::string::npos) << c.name << ": " << result.err;
    if (*c.error == unverifiable) {
      // Refused before the question and before any byte is fetched.
      EXPECT_EQ(result.out.find("Do you want to continue?"), std::string::npos) << c.name << ": " << result.out;
      EXPECT_EQ(result.out.find("Downloading..."), std::string::npos) << c.name;
    }
    expect_untouched(c.name);
  }
}

// An exact match on the program's name and target is preferred to the position in the list; a name
// that merely contains the target is the fallback.
TEST_F(UpdateCommand, TheAssetNamedExactlyForThisProgramWinsOverOnesThatContainTheTarget) {
  const std::string triple = target_triple();
  struct Case {
    std::string name;
    std::vector<std::string> assets;  // published, each holding its own name
    std::string installed;
  };
  const std::vector<Case> cases = {
      // Listed first (the feed sorts by name), the server for the same target must not win.
      {"server listed first", {"zelvane-devserver-" + triple, "zelvane-" + triple}, "zelvane-" + triple},
      {"another program listed first", {"zelvane-agent-" + triple, "zelvane-" + triple}, "zelvane-" + triple},
      // Without the exact name the first asset that contains the target is still taken.
      {"fallback", {"zelvane-cli-" + triple, "zelvane-linux-amd64"}, "zelvane-cli-" + triple},
  };
  for (const auto& c : cases) {
    feed_.clear(k_update_repo);
    restore_exe();
    // Each asset holds a script that prints its own name, so the installed bytes identify the
    // asset that was chosen.
    for (const auto& name : c.assets) feed_.publish(k_update_repo, "v0.2.0", name, "#!/bin/sh\necho " + name + "\n");
    const auto result = update("y\n");
    EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    EXPECT_NE(result.out.find("  * New exe release: " + c.installed + "\n"), std::string::npos) << c.name;
    EXPECT_EQ(test_support::slurp(exe_), "#!/bin/sh\necho " + c.installed + "\n") << c.name;
  }
}

// Builds its own home and copy instead of using the fixture, because the feed must be started with
// an argument that replaces the download's answer.
TEST(UpdateCommandHostileFeed, ADownloadLongerThanListedStopsAtTheListedSize) {
  // The release lists a 10-byte asset; its download answers 32 MiB instead.
  const std::string asset = "zelvane-" + target_triple();
  // 32 MiB against a listed 10 bytes, far more than would pass unnoticed if the limit were applied
  // only at the end.
  const auto flood = filled_file("flood", 32 * 1024 * 1024, 'x');
  ReleaseFeed feed({"--fail-http-file", "/releases/download/v0.2.0/" + asset + "=200:" + flood.string()});
  // The real asset is still published, because the release listing takes its size, 10 bytes, from
  // it. The override affects the download path alone.
  feed.publish(k_update_repo, "v0.2.0", asset, "0123456789");
  TempHome home;
  write_cache(home, cache_json(hours(1), std::nullopt));
  const auto exe = home.root() / "bin" / "zelvane";
  fs::create_directories(exe.parent_path());
  fs::copy_file(test_support::zelvane_bin(), exe);

  auto options = home.options();
  options.env["ZELVANE_GITHUB_API_URL"] = feed.api_url();
  // The answer lets the run get as far as the download, which is the step under test.
  options.stdin_data = "y\n";
  const auto result = test_support::run({exe.string(), "update"}, options);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("update failed: UpdateError: The download is larger than the 10 bytes the release "
                            "lists; it was stopped"),
            std::string::npos)
      << result.err;
  // The bar never shows more than was allowed through.
  EXPECT_EQ(result.err.find("MiB/"), std::string::npos) << result.err;
  // The size shows that the 32 MiB never took the executable's place.
  EXPECT_EQ(fs::file_size(exe), fs::file_size(test_support::zelvane_bin()));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(exe.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"zelvane"}) << "the staged file is removed";
  // The large file lies in its own temporary folder, outside the home, so it is removed here.
  fs::remove_all(flood.parent_path());
}

TEST(UpdateCommandHostileFeed, ReleaseBodiesAreCappedAndReadWithinTheDepthLimit) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"16 MiB of [", 16 * 1024 * 1024, "response body larger than 1048576 bytes"},
      {"deep nesting under the cap", 512 * 1024, "update failed: JsonError: "},
      // 512 Ki zeros: as a tree of values this peaked at 82 MB.
      {"a 1 MiB wide array", 1024 * 1024 - 2, "update failed: JsonError: "},
  };
  for (const auto& c : cases) {
    const auto body = filled_file("latest", c.size, '[');
    if (c.name == "a 1 MiB wide array") {
      std::string wide = "[";
      while (wide.size() < c.size - 2) wide += "0,";
      std::ofstream(body, std::ios::trunc) << wide << "0]";
    }
    ReleaseFeed feed({"--fail-http-file", std::string(k_update_repo) + "/releases/latest=200:" + body.string()});
    TempHome home;
    write_cache(home, cache_json(hours(1), std::nullopt));
    auto options = home.options();
    options.env["ZELVANE_GITHUB_API_URL"] = feed.api_url();
    const auto result = test_support::run({test_support::zelvane_bin().string(), "update"}, options);
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << ": " << result.err;
    // Reading such a body whole took over a gigabyte; now it costs next to
    // nothing beyond the program's own start (AddressSanitizer's shadow memory
    // alone is over 100 MiB).
    EXPECT_LT(result.max_rss_kib, k_rss_bound_kib) << c.name;
    fs::remove_all(body.parent_path());
  }
}

TEST_F(UpdateCommand, WaitingAtTheQuestionLeavesTheRuntimeFreeForTheBackgroundCheck) {
  // With one runtime thread (the process is shown one CPU in its own mount
  // namespace), an update that held that thread while it waited for the answer
  // kept the background check from ever printing its notice.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Holds the list of online CPUs that the process will be shown: CPU 0 alone.
  const auto one_cpu = home_.root() / "one-cpu";
  std::ofstream(one_cpu) << "0\n";
  // The fixture wrote a fresh cache to keep the check quiet; without a cache file the check runs
  // again.
  fs::remove(cache_file(home_));  // stale: the background check runs
  // The two repositories offer different versions, so a notice naming 0.3.0 can only come from the
  // background check and not from the update, which offers 0.2.0.
  feed_.publish_empty(k_check_repo, "v0.3.0");
  feed_.publish(k_update_repo, "v0.2.0", "zelvane-" + target_triple(), release_program("0.2.0"));
  // Inside the new mount namespace the file is bound over the kernel's list, so the rest of the
  // system does not see the change. The shift drops the file's path from the arguments, and exec
  // puts the program in the shell's place, so its exit code is the one the terminal reports.
  const std::string script = "mount --bind \"$1\" /sys/devices/system/cpu/online && shift && exec \"$@\"";
  test_support::Pty pty({"unshare", "-m", "sh", "-c", script, "sh", one_cpu.string(), exe_.string(), "update"},
                        options(""));
  // The question must be on screen first, so that the check's reply is awaited while the update is
  // blocked on its answer.
  ASSERT_TRUE(pty.expect("Do you want to continue? [Y/n] ")) << pty.screen();
  // Nothing has been answered yet at this point. If the notice came only after the reply, this
  // would time out after 20 seconds.
  EXPECT_TRUE(pty.expect("A new version of Zelvane is available: 0.1.0 -> 0.3.0.", std::chrono::seconds(20)))
      << pty.screen();
  // Declining ends the run with exit code 1 and lets the test confirm that the waiting update
  // changed nothing.
  pty.send("n\n");
  EXPECT_EQ(pty.wait(), 1) << pty.screen();
  expect_untouched("answered n");
}
