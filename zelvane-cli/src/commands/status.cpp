// The status command's summary of the stored session and the domain list.
#include "zelvane_cli/commands/status.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "api_client/rfc3339.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::status {
namespace term = zelvane_core::term;
using error::Error;

// Prints the signed-in account, its plan and renewal date, then the domains the API lists. The
// account part comes from the credentials file alone and is printed and flushed before the API is
// asked, so it stays on screen even if the listing fails. A missing file means signed out and ends
// in success, while other read, parse or API failures go back to the caller as errors. An expiry
// that can't be turned into a local date just leaves out the renewal line.
std::optional<std::string> local_date(const std::string& expires, const char* format) {
  const auto instant = api_client::rfc3339::parse(expires);
  if (!instant) return std::nullopt;
  const auto seconds = static_cast<std::time_t>(instant->seconds.time_since_epoch().count());
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  char buffer[64];
  // strftime returns 0 when the text doesn't fit the 64 bytes, and the buffer can't be relied on
  // then.
  const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

// The day is that of the local time zone: an expiry at 00:30 UTC shows the previous day at UTC-5.
std::optional<std::string> renewal_date(const std::string& expires) {
  return local_date(expires, "%B %d, %Y");
}

boost::asio::awaitable<std::expected<void, Error>> status_command(traits::ApiClientTrait& api,
                                                                  const api_client::Session& session) {
  if (session.state() == api_client::Session::State::missing) {
    fmt::print("You are not logged in. Please run `zelvane login`.\n");
    co_return std::expected<void, Error>{};
  }
  auto stored = session.creds();
  if (!stored) co_return std::unexpected(Error::other(std::move(stored.error())));
  const models::StoredCreds* creds = &stored->get();

  // The email, the plan and the domain names are the service's text: shown
  // with their control characters made visible.
  const std::string email = creds->user ? term::visible(creds->user->email) : "unknown";
  const std::string plan = creds->license ? term::visible(creds->license->license_type) : "Free";
  std::string out =
      fmt::format("✔ Logged in as {}!\n\n", term::paint(email, term::Style::bold_green, term::Stream::out));
  out += fmt::format("✔ Plan: {}\n", term::paint(plan, term::Style::bold_green, term::Stream::out));
  if (creds->expires) {
    if (auto date = renewal_date(*creds->expires)) out += fmt::format("🔄 Renews on: {}\n", *date);
  }
  out += "\n📦 Registered domains:\n";
  fmt::print("{}", out);
  std::fflush(stdout);

  auto domains = co_await api.list_domains();
  if (!domains) co_return std::unexpected(std::move(domains.error()));
  std::string list;
  for (const auto& domain : *domains) {
    list += "  - " + term::paint(term::visible(domain.name), term::Style::blue, term::Stream::out) + "\n";
  }
  if (domains->empty()) list = "  " + term::paint("(none)", term::Style::dim, term::Stream::out) + "\n";
  fmt::print("{}", list);
  std::fflush(stdout);
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::status
