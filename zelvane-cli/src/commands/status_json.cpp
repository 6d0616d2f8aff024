// The status command's machine-readable form: the same reads and the same
// errors as the text form, but all output held back until everything is
// known, so that standard output carries one whole JSON object or nothing.
#include "zelvane_cli/commands/status_json.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "api_client/rfc3339.hpp"
#include "zelvane_cli/commands/status.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::status {
using error::Error;
using json = nlohmann::ordered_json;

namespace {

// The plan of an account without a licence record, as the text form names it.
constexpr const char* k_default_plan = "Free";

void print_line(const json& object) {
  // The account's texts are the service's: nothing in them may reorder or
  // control the terminal (JSON escapes C0; C1 and bidi controls are escaped here).
  const std::string text = zelvane_core::term::visible_json(object.dump()) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<std::string> renewal_full_date(const std::string& expires) {
  auto date = local_date(expires, "%Y-%m-%d");
  if (!date || date->size() != 10) return std::nullopt;  // years outside 0000..9999 are no RFC 3339 date
  return date;
}

boost::asio::awaitable<std::expected<void, Error>> status_json_command(traits::ApiClientTrait& api,
                                                                       const api_client::Session& session) {
  if (session.state() == api_client::Session::State::missing) {
    print_line(json{{"logged_in", false}});
    co_return std::expected<void, Error>{};
  }
  // The session value wipes its tokens when it ends; nothing here copies them.
  auto stored = session.creds();
  if (!stored) co_return std::unexpected(Error::other(std::move(stored.error())));
  const models::StoredCreds* creds = &stored->get();

  auto domains = co_await api.list_domains();
  if (!domains) co_return std::unexpected(std::move(domains.error()));

  json names = json::array();
  for (const auto& domain : *domains) names.push_back(domain.name);
  std::optional<std::string> renews_on;
  if (creds->expires) renews_on = renewal_full_date(*creds->expires);
  json object{{"logged_in", true},
              {"email", creds->user ? json(creds->user->email) : json(nullptr)},
              {"plan", creds->license ? creds->license->license_type : std::string(k_default_plan)},
              {"renews_on", renews_on ? json(*renews_on) : json(nullptr)},
              {"domains", std::move(names)}};
  print_line(object);
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::status
