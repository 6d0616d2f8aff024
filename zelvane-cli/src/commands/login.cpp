// The login command: status when already logged in, else the device login.
#include "zelvane_cli/commands/login.hpp"

#include <fmt/format.h>

#include <strings.h>

#include <filesystem>
#include <string_view>

#include "zelvane_cli/browser.hpp"
#include "zelvane_cli/commands/status.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::login {
using error::Error;

namespace {

// Writes `line` and a line feed to stdout at once: the user reads the code
// while the login goes on.
void print_line(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// True when `uri` is an http or https URL (the scheme in any case): the only
// addresses handed to the browser launcher, which would open a file: or
// custom-scheme address from the service's reply just as readily.
bool is_web_url(std::string_view uri) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (uri.size() >= scheme.size() && ::strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// The device login: the code, the approval page, the wait.
boost::asio::awaitable<std::expected<void, Error>> device_login(traits::ApiClientTrait& api) {
  auto device = co_await api.request_device_code();
  if (!device) co_return std::unexpected(std::move(device.error()));
  // The code and the address are the service's text: control characters are
  // made visible so that a reply cannot rewrite the terminal.
  const std::string user_code = zelvane_core::term::visible(device->user_code);
  print_line("✔ Device code received. Your code is " + user_code);
  bool opened = false;
  if (is_web_url(device->verification_uri_complete)) {
    opened = co_await browser::open_url(device->verification_uri_complete);
  } else {
    fmt::print(stderr, "Error: the verification address {} is not an http or https URL; it was not opened.\n",
               zelvane_core::term::visible(device->verification_uri_complete));
    std::fflush(stderr);
  }
  if (opened) {
    print_line("A browser window has been opened for authorisation.");
  } else {
    print_line("Please visit " + zelvane_core::term::visible(device->verification_uri) + " and enter the code " +
               user_code + " to authorise.");
  }
  auto approved = co_await api.wait_for_approval(std::move(*device));
  if (!approved) co_return approved;
  print_line("✅ Logged in successfully!");
  co_return std::expected<void, Error>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> login_command(traits::ApiClientTrait& api,
                                                                 const api_client::Session& session) {
  if (session.present()) {
    fmt::print("✔ Already logged in!\n");
    std::fflush(stdout);
    auto shown = co_await status::status_command(api, session);
    if (!shown) {
      fmt::print(stderr,
                 "Warning: Could not display full status: {}. You might still be logged in.\n"
                 "If you encounter issues, try running `zelvane logout` first.\n",
                 zelvane_core::term::visible(shown.error().display()));
    } else {
      fmt::print("To login with a different account, please run `zelvane logout`.\n");
    }
    co_return std::expected<void, Error>{};
  }
  fmt::print("Initiating login...\n");
  std::fflush(stdout);
  co_return co_await device_login(api);
}

}  // namespace zelvane_cli::commands::login
