// The start-up sequence of the main task.
#include "zelvane_cli/startup.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <memory>

#include "api_client/client.hpp"
#include "zelvane_cli/built_in_env.hpp"
#include "zelvane_cli/cli.hpp"
#include "zelvane_cli/dispatch.hpp"
#include "zelvane_cli/dotenv.hpp"
#include "zelvane_cli/update.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/http.hpp"
#include "zelvane_core/log.hpp"

namespace zelvane {

namespace {

struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};

// The loaded provider, unloaded when the process ends normally (before
// OpenSSL's own clean-up, which was registered earlier), so none of its state
// is left behind.
std::unique_ptr<OSSL_PROVIDER, ProviderUnload>& default_provider() {
  static std::unique_ptr<OSSL_PROVIDER, ProviderUnload> provider;
  return provider;
}

}  // namespace

bool install_default_crypto_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
  auto& provider = default_provider();
  if (!provider) provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
  return provider != nullptr;
}

boost::asio::awaitable<std::expected<void, zelvane_cli::error::Error>> main(std::vector<std::string> args) {
  // Trust anchors of the user's own come from the real environment only: read
  // before any environment file can add to it.
  zelvane_core::http::capture_user_trust_anchors();
  // 1. The update check: a cached notice now, or a detached background check.
  zelvane_cli::update::check_for_updates(co_await boost::asio::this_coro::executor);
  // 2. One crypto provider for every TLS connection of the process.
  if (!install_default_crypto_provider()) {
    std::fputs("Failed to install the default crypto provider (OpenSSL could not load its \"default\" provider)\n",
               stderr);
    co_return std::unexpected(zelvane_cli::error::Error::exit(101));
  }
  // 3-5. Built-in environment, then .env, then .env.local.
  load_built_in_env();
  const auto dotenv = zelvane_cli::dotenv::load(".env");
  const auto dotenv_local = zelvane_cli::dotenv::load(".env.local");
  zelvane_core::log::reload_from_env();
  zelvane_cli::dotenv::log_report(dotenv);
  zelvane_cli::dotenv::log_report(dotenv_local);
  zelvane_core::env::mark_final();  // the background update check may go ahead
  zelvane_core::log::event(zelvane_core::log::Level::debug, "zelvane", "zelvane-cli/src/main", "environment ready",
                           {{"ZELVANE_API_URL", zelvane_core::env::get("ZELVANE_API_URL").value_or("")},
                            {"ZELVANE_FE_URL", zelvane_core::env::get("ZELVANE_FE_URL").value_or("")},
                            {"ZELVANE_CLI_DEVICE", zelvane_core::env::get("ZELVANE_CLI_DEVICE").value_or("")},
                            {"MIRROR_HOST", zelvane_core::env::get("MIRROR_HOST").value_or("")}});
  // 6. The command line.
  auto outcome = zelvane_cli::cli::parse(args);
  if (const int* status = std::get_if<int>(&outcome))
    co_return std::unexpected(zelvane_cli::error::Error::exit(*status));
  // 7-8. The API client, then the command.
  auto client = api_client::ApiClient::create();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    co_return std::unexpected(zelvane_cli::error::Error::exit(101));
  }
  co_return co_await zelvane_cli::dispatch(std::get<zelvane_cli::cli::Cli>(std::move(outcome)), *client);
}

}  // namespace zelvane
