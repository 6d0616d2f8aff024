// The tunnel configuration the commands build: the domain's identity and the
// CA read from the application folder, each missing file named by its step,
// and the dialer chosen from the flag or the environment the caller passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "mtls_utils/csr.hpp"
#include "mtls_utils/pem.hpp"
#include "mtls_utils/storage.hpp"
#include "test_support/scoped_home.hpp"
#include "zelvane_cli/commands/tunnel_config.hpp"

namespace {

namespace fs = std::filesystem;
using zelvane_cli::commands::tunnel::build_tunnel_config;
using zelvane_cli::commands::tunnel::ProxySetting;
using zelvane_cli::commands::tunnel::TunnelTarget;

constexpr const char* k_domain = "app.localhost";
// Written to ca.pem and expected back unchanged as trust_pem, so both sides of that comparison
// share this one constant.
const std::string k_ca_text = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

// A domain folder with a key and a (structurally valid) certificate, and ca.pem.
void store_files(const test_support::ScopedHome& home) {
  auto request = mtls_utils::generate_csr("tunnel config test", k_domain);
  ASSERT_TRUE(request);
  // These five bytes need not be real certificate content: the first test expects them back, with
  // the PEM armour removed, as the single entry of identity.chain.
  const std::string cert = mtls_utils::pem::encode_pem("CERTIFICATE", {1, 2, 3, 4, 5}, mtls_utils::pem::LineEnding::lf);
  // No folder is passed, so the ScopedHome has to exist before this call. Only the first part of
  // the generated pair, the key, is stored.
  ASSERT_TRUE(mtls_utils::save_mtls_files(k_domain, request->first, cert));
  // An ofstream does not create missing parent folders, and create_directories accepts one that
  // already exists.
  fs::create_directories(home.app_dir());
  std::ofstream(home.app_dir() / "ca.pem", std::ios::binary) << k_ca_text;
}

// The parse result is dereferenced unchecked, so k_domain must stay a valid domain.
TunnelTarget target() {
  return TunnelTarget{*zelvane_core::domain::Domain::parse(k_domain), "tunnel.example", 0, {"127.0.0.1", 3000}};
}

// No flag is given and the lookup finds nothing under any name, which leaves the dialer empty.
ProxySetting no_proxy() {
  return {std::nullopt, [](const std::string&) { return std::optional<std::string>(); }};
}

}  // namespace

TEST(TunnelConfig, ReadsTheDomainsIdentityAndTheCaOfTheApplicationFolder) {
  test_support::ScopedHome home;
  store_files(home);
  dravik_lib::client::Options options;
  // Set so that the assertion on max_open can show that the caller's options reach the built
  // configuration.
  options.max_open = 7;
  auto config = build_tunnel_config(target(), no_proxy(), options);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->identity.chain, (std::vector<std::vector<unsigned char>>{{1, 2, 3, 4, 5}}));
  EXPECT_FALSE(config->identity.key.empty());
  EXPECT_EQ(config->trust_pem, k_ca_text);
  EXPECT_EQ(config->server_host, "tunnel.example");
  EXPECT_EQ(config->domain.text(), k_domain);
  EXPECT_EQ(config->local.port, 3000);
  EXPECT_EQ(config->options.max_open, 7u);
  EXPECT_FALSE(config->options.dial);  // no proxy: direct
}

TEST(TunnelConfig, MissingFilesAreReportedByStep) {
  // Every case removes one file from a complete set, so the error can only come from the step that
  // reads that file.
  const struct {
    const char* name;
    std::function<void(const test_support::ScopedHome&, const fs::path& domain_dir)> damage;
    std::string expected;
  } cases[] = {
      {"no certificate", [](const auto&, const fs::path& dir) { fs::remove(dir / "cert.pem"); },
       "An unexpected error occurred: load_cert_for_domain error: I/O error: No such file or directory (os error 2)"},
      {"no key", [](const auto&, const fs::path& dir) { fs::remove(dir / "private.key"); },
       "An unexpected error occurred: load_private_key_for_domain error: I/O error: No such file or directory (os "
       "error 2)"},
      {"no CA file", [](const auto& home, const fs::path&) { fs::remove(home.app_dir() / "ca.pem"); },
       "An unexpected error occurred: error reading CA certificate: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case keeps one case's removed file from affecting the next.
    test_support::ScopedHome home;
    store_files(home);
    c.damage(home, *mtls_utils::get_cert_dir(k_domain));
    auto config = build_tunnel_config(target(), no_proxy(), {});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().display(), c.expected);
    EXPECT_EQ(config.error().cause(), dravik_lib::error::Cause::local);
  }
}

TEST(TunnelConfig, TheProxyComesFromTheFlagOrTheGivenEnvironmentOnly) {
  test_support::ScopedHome home;
  store_files(home);
  // The process's own environment does not count: only the lookup passed in.
  home.set_env("HTTPS_PROXY", "http://u:pw@:1");
  std::map<std::string, std::string> environment = {{"HTTPS_PROXY", "http://proxy.lan:3128"}};
  // The map is captured by reference, so it must outlive this setting and the copies made from it
  // below.
  ProxySetting from_environment{std::nullopt, [&environment](const std::string& name) {
                                  const auto found = environment.find(name);
                                  return found == environment.end() ? std::optional<std::string>()
                                                                    : std::optional<std::string>(found->second);
                                }};
  auto through_proxy = build_tunnel_config(target(), from_environment, {});
  ASSERT_TRUE(through_proxy) << through_proxy.error().display();
  EXPECT_TRUE(through_proxy->options.dial);
  // HTTPS_PROXY is still set in the process here, yet the empty lookup decides and no dialer is
  // chosen.
  EXPECT_FALSE(build_tunnel_config(target(), no_proxy(), {})->options.dial);

  // An empty flag means no proxy whatever the environment says.
  ProxySetting empty_flag = from_environment;
  // An empty string differs from nullopt: nullopt falls through to the lookup, which would find
  // proxy.lan, while an empty string ends the search.
  empty_flag.flag = "";
  EXPECT_FALSE(build_tunnel_config(target(), empty_flag, {})->options.dial);

  ProxySetting bad_flag = from_environment;
  // The environment still offers a usable proxy, so the refusal shows that a bad flag is an error
  // and not a reason to fall back.
  bad_flag.flag = "ftp://proxy";
  auto refused = build_tunnel_config(target(), bad_flag, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "An unexpected error occurred: TCP connect error: invalid proxy URL in --proxy: unsupported proxy scheme "
            "'ftp' (use http://, socks5:// or socks5h://)");
  EXPECT_EQ(refused.error().cause(), dravik_lib::error::Cause::local);
}
