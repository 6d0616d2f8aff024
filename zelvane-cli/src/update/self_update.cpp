// The self-update sequence, step by step, with its texts on standard output.
#include "update/self_update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "update/install.hpp"
#include "update/progress.hpp"
#include "update/release.hpp"
#include "zelvane_cli/update.hpp"
#include "zelvane_core/semver.hpp"
#include "zelvane_core/term.hpp"
#include "zelvane_core/text.hpp"

namespace zelvane_cli::update {
namespace {
using zelvane_core::semver::Version;
// Every text of the release feed (tag, asset name, URL, digest) is the
// server's: shown with its control characters made visible.
using zelvane_core::term::visible;

// Carries an update from the release lookup to the replaced executable, stopping at the first
// error. SelfUpdate::build completes the configuration, and update relies on the optionals it
// filled. update compares versions, picks an asset and refuses archives or assets without a usable
// digest before it asks the user. Only then is a StagedExecutable created; download fills and
// verifies it, and install puts it in place. Errors travel back as UpdateError values, and the
// staged file is cleaned up by its destructor.
constexpr const char* k_asset_media_type = "application/octet-stream";
// The most a download may bring when the release lists no size.
constexpr std::uint64_t k_max_unlisted_download = 256ULL * 1024 * 1024;

// Flushing matters for texts without a line break, such as the question, which must be visible
// before the program waits.
void say(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string trimmed_lower(const std::string& text) {
  // Text of nothing but white space must return here, as there is no first character to cut from.
  // For " Y\r" both searches find index 1, so one character is kept and the result is "y".
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return zelvane_core::text::to_lower(
      std::string_view(text).substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

std::expected<Version, UpdateError> parse_version(const std::string& text) {
  auto version = Version::parse(text);
  if (!version)
    return std::unexpected(UpdateError{UpdateError::Kind::SemVer, fmt::format("invalid version `{}`", visible(text))});
  return *version;
}

// Asks the question; an empty answer or "y" (any case) goes on.
std::expected<void, UpdateError> confirm(std::istream& answers, std::FILE* out) {
  say(out, "Do you want to continue? [Y/n] ");
  std::string answer;
  // Only a stream in the bad state is an error. End of input leaves the answer empty, which counts
  // as consent below.
  if (!std::getline(answers, answer) && answers.bad()) {
    return std::unexpected(UpdateError{UpdateError::Kind::Io, "Could not read the answer from standard input"});
  }
  if (::isatty(STDIN_FILENO) == 0) say(out, "\n");  // no echoed line break from a terminal
  const auto choice = trimmed_lower(answer);
  // Only the single letter is accepted, so "yes" aborts as "n" does.
  if (!choice.empty() && choice != "y")
    return std::unexpected(UpdateError{UpdateError::Kind::Update, "Update aborted"});
  return {};
}

std::expected<void, UpdateError> download(const ReleaseAsset& asset, StagedExecutable& staged, bool show_progress,
                                          std::FILE* progress_stream) {
  auto request = release_api_request(asset.api_url, k_asset_media_type);
  std::optional<ProgressBar> bar;
  // The bar is live only if its own stream is a terminal; an unlisted size is passed as 0, the
  // bar's mark for an unknown total.
  if (show_progress) bar.emplace(progress_stream, ::isatty(::fileno(progress_stream)) == 1, asset.size.value_or(0));
  // A server sending more than the release lists is cut off at once: nothing
  // past the listed size is written, and the staged file goes with the error.
  const std::uint64_t limit = asset.size.value_or(k_max_unlisted_download);
  // Set by the sink so that the code after the transfer can tell its own cut-off from other
  // failures. The sink holds references to this flag, the bar and the staged file, so all three
  // must outlive the request's run.
  bool oversized = false;
  request.sink = [&staged, &bar, &oversized, limit](const char* data, std::size_t size) {
    // The check comes before the write and refuses the whole chunk: with a limit of 1000 and 900
    // bytes written, a chunk of 200 is dropped entirely, while one of 100 still fits.
    if (staged.bytes_written() + size > limit) {
      oversized = true;
      return false;
    }
    // Returning false ends the transfer; the staged file remembers the write failure, which verify
    // reports later.
    if (!staged.write(data, size)) return false;
    if (bar) bar->update(staged.bytes_written());
    return true;
  };
  auto response = zelvane_core::http::perform(request);
  if (bar) {
    // The sink's last update may have been too soon to redraw, and finish draws whatever count is
    // stored.
    bar->update(staged.bytes_written());
    bar->finish();
  }
  // Tested before the response, so that a transfer stopped by the sink is reported by its cause
  // and not as a network error.
  if (oversized) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::Update,
                    fmt::format("The download is larger than the {} bytes {}; it was stopped", limit,
                                asset.size ? "the release lists" : "allowed for an asset without a listed size")});
  }
  if (!response) {
    // With neither size nor digest, verify looks only for a write failure. A full disk is thus
    // reported as such, ahead of the transfer error it led to.
    if (auto written = staged.verify(std::nullopt, std::nullopt); !written) return std::unexpected(written.error());
    return std::unexpected(UpdateError{UpdateError::Kind::Network, response.error().text});
  }
  // An error status is reported before verification, which would otherwise blame the size or
  // digest of the server's error reply.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::Network,
                    fmt::format("Download request failed with status: {} - for: {}",
                                zelvane_core::http::status_text(response->status), visible(asset.api_url))});
  }
  // This is the only path to success, so update reaches install only with bytes that match the
  // listed digest, and the listed size if there is one.
  return staged.verify(asset.size, asset.digest);
}

}  // namespace

std::expected<SelfUpdate, UpdateError> SelfUpdate::build(SelfUpdateConfig config) {
  auto config_error = [](std::string text) {
    return std::unexpected(UpdateError{UpdateError::Kind::Config, std::move(text)});
  };
  if (config.repo_owner.empty()) return config_error("`repo_owner` required");
  if (config.repo_name.empty()) return config_error("`repo_name` required");
  if (config.bin_name.empty()) return config_error("`bin_name` required");
  if (config.current_version.empty()) return config_error("`current_version` required");
  if (!config.target) config.target = build_target();
  // Still empty only when the caller gave no target and build_target knows none for this platform.
  if (!config.target) return config_error("this platform has no release target");
  if (!config.api_base) config.api_base = github_api_base();
  if (!config.api_base->starts_with("http://") && !config.api_base->starts_with("https://")) {
    return config_error(fmt::format("the release API URL `{}` is not an http or https URL", *config.api_base));
  }
  if (!config.bin_install_path) {
    auto path = current_exe_path();
    if (!path) return std::unexpected(path.error());
    config.bin_install_path = std::move(*path);
  }
  // The constructor is private, so outside callers get an object only with target, api_base and
  // bin_install_path set.
  return SelfUpdate(std::move(config));
}

std::expected<UpdateStatus, UpdateError> SelfUpdate::update(std::istream& answers, std::FILE* out,
                                                            std::FILE* progress) const {
  const auto& target = *config_.target;
  say(out, fmt::format("Checking target-arch... {}\n", target.triple));
  say(out, fmt::format("Checking current version... v{}\n", config_.current_version));
  // The line is left open: the version completes it, or a bare line break does if the lookup
  // fails.
  say(out, "Checking latest released version... ");
  auto release = fetch_latest_release(*config_.api_base, config_.repo_owner, config_.repo_name);
  if (!release) {
    say(out, "\n");
    return std::unexpected(release.error());
  }
  say(out, fmt::format("v{}\n", visible(release->version)));

  auto current = parse_version(config_.current_version);
  if (!current) return std::unexpected(current.error());
  auto latest = parse_version(release->version);
  if (!latest) return std::unexpected(latest.error());
  // Strictly newer is required. With 0.3.0 running and 0.2.0 published, the run ends as up to
  // date, without a question or a download.
  if (!(*latest > *current)) return UpdateStatus{UpdateStatus::Kind::up_to_date, config_.current_version};

  say(out, fmt::format("New release found! v{} --> v{}\n", config_.current_version, visible(release->version)));
  // This only informs the user; an incompatible release can still be installed.
  say(out, fmt::format("New release is {}compatible\n",
                       zelvane_core::semver::is_compatible_bump(*current, *latest) ? "" : "*NOT* "));

  const auto asset = choose_asset(release->assets, target, config_.bin_name);
  if (!asset) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::Release, fmt::format("No asset found for target: `{}`", target.triple)});
  }
  // The downloaded bytes become the executable as they are, so an archive would replace the
  // program with something that cannot run. The substring fallback can pick one:
  // "zelvane-linux-x86_64.tar.gz" contains both platform and architecture.
  if (const auto extension = archive_extension(asset->name)) {
    return std::unexpected(UpdateError{UpdateError::Kind::ArchiveNotEnabled,
                                       fmt::format("the asset `{}` is a {} archive and archive support is not built in",
                                                   visible(asset->name), *extension)});
  }

  // Without a SHA-256 digest nothing vouches for the bytes: refuse before
  // asking or downloading anything.
  if (!asset->digest || !sha256_digest_hex(*asset->digest)) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::Update,
                    fmt::format("The release lists no SHA-256 digest for `{}` (expected \"sha256:\" and 64 hex digits, "
                                "found {}): the executable cannot be verified, so it is not installed",
                                visible(asset->name), asset->digest ? "`" + visible(*asset->digest) + "`" : "none")});
  }

  const auto& install_path = *config_.bin_install_path;
  say(out, fmt::format("\n{} release status:\n", config_.bin_name));
  say(out, fmt::format("  * Current exe: {}\n", install_path.string()));
  say(out, fmt::format("  * New exe release: {}\n", visible(asset->name)));
  say(out, fmt::format("  * New exe download url: {}\n", visible(asset->api_url)));
  say(out, "\nThe new release will be downloaded/extracted and the existing binary will be replaced.\n");
  if (auto confirmed = confirm(answers, out); !confirmed) return std::unexpected(confirmed.error());

  // Created only after consent, so a declined update leaves no file behind. From here on, each
  // early return destroys the object and with it the temporary file.
  auto staged = StagedExecutable::create(install_path);
  if (!staged) return std::unexpected(staged.error());
  say(out, "Downloading...\n");
  if (auto downloaded = download(*asset, *staged, config_.show_download_progress, progress); !downloaded) {
    return std::unexpected(downloaded.error());
  }
  // The asset is the executable itself: there is nothing to unpack.
  say(out, "Extracting archive... Done\n");
  say(out, "Replacing binary file... ");
  // Must follow the successful download above, because the digest is checked there.
  if (auto installed = staged->install(); !installed) {
    say(out, "\n");
    return std::unexpected(installed.error());
  }
  say(out, "Done\n");
  // The version is returned as the server sent it, so whoever prints it has to make control
  // characters visible.
  return UpdateStatus{UpdateStatus::Kind::updated, release->version};
}

}  // namespace zelvane_cli::update
