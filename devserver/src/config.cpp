// Reading the devserver's accounts/domains config.
#include "devserver/config.hpp"

#include "zelvane_core/files.hpp"
#include "zelvane_core/json_fields.hpp"

namespace devserver {

// The result points into accounts, so it stays valid only while that vector is neither changed nor
// destroyed. An unknown id gives nullptr, and callers must check for it.
const Account* Config::find_account(const std::string& id) const {
  for (const auto& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Names are compared byte for byte, so "App.localhost" does not find "app.localhost". If two
// accounts list the same domain, the account that comes first in the config is returned. The
// pointer has the same lifetime limits as the one from find_account.
const Account* Config::owner_of(const std::string& domain) const {
  for (const auto& a : accounts) {
    for (const auto& d : a.domains) {
      if (d.name == domain) return &a;
    }
  }
  return nullptr;
}

// This config does not pass through the JSON readers below, so the domain id is written out here
// instead of being derived from the name.
Config default_config() {
  Config config;
  Account demo;
  demo.id = "user-demo";
  demo.email = "demo@zelvane.localhost";
  demo.name = "Demo User";
  demo.license_type = "Developer";
  demo.domains.push_back({"dom-app", "app.localhost", 40001});
  config.accounts.push_back(demo);
  return config;
}

namespace {
namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::into;
using json_fields::Node;
using json_fields::Presence;

json_fields::Result<void> read_domain(const Node& node, DomainEntry& out) {
  static const Field<DomainEntry> fields[] = {
      {{"name"}, Presence::required, into<DomainEntry, &DomainEntry::name>},
      {{"id"}, Presence::optional, into<DomainEntry, &DomainEntry::id>},
      {{"dravikPort"}, Presence::optional, into<DomainEntry, &DomainEntry::dravik_port>},
  };
  if (auto decoded =
          json_fields::decode_into<DomainEntry>(node, "DomainEntry", fields, out, json_fields::k_like_library);
      !decoded)
    return decoded;
  // This has to follow the decoding, because the fallback is built from the decoded name:
  // "app.localhost" without an id gets "dom-app.localhost". An id given as an empty string is
  // replaced in the same way.
  if (out.id.empty()) out.id = "dom-" + out.name;
  return {};
}

json_fields::Result<void> read_domains(const Node& node, Account& out) {
  return json_fields::read_array(node, out.domains, read_domain);
}

json_fields::Result<void> read_account(const Node& node, Account& out) {
  static const Field<Account> fields[] = {
      {{"id"}, Presence::required, into<Account, &Account::id>},
      {{"email"}, Presence::required, into<Account, &Account::email>},
      {{"name"}, Presence::optional, into<Account, &Account::name>},
      {{"plan"}, Presence::optional, into<Account, &Account::license_type>},
      {{"domains"}, Presence::optional, read_domains},
  };
  return json_fields::decode_into<Account>(node, "Account", fields, out, json_fields::k_like_library);
}

json_fields::Result<void> read_accounts(const Node& node, Config& out) {
  return json_fields::read_array(node, out.accounts, read_account);
}

}  // namespace

// Syntax errors and field errors are found in two separate steps, but both come back with the
// prefix "invalid config: ".
std::expected<Config, std::string> parse_config(const std::string& text) {
  static const Field<Config> fields[] = {{{"accounts"}, Presence::required, read_accounts}};
  auto document = json_fields::parse(text);
  if (!document) return std::unexpected("invalid config: " + document.error().text());
  auto config = json_fields::decode<Config>(*document, "Config", fields, json_fields::k_like_library);
  if (!config) return std::unexpected("invalid config: " + config.error().text());
  // Moves the Config out of the decoder's result, which has a different error type from the one
  // returned here.
  return std::move(*config);
}

std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  auto text = zelvane_core::files::read_file(path);
  // The path is named here because parse_config sees only the text and cannot say which file it
  // came from.
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error().text());
  return parse_config(*text);
}

}  // namespace devserver
