// Reading the devserver's accounts/domains config.
#include "devserver/config.hpp"

#include <nlohmann/json.hpp>

#include "zelvane_core/files.hpp"

namespace devserver {
using nlohmann::json;

const Account* Config::find_account(const std::string& id) const {
  for (const auto& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const Account* Config::owner_of(const std::string& domain) const {
  for (const auto& a : accounts) {
    for (const auto& d : a.domains) {
      if (d.name == domain) return &a;
    }
  }
  return nullptr;
}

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

std::expected<Config, std::string> parse_config(const std::string& text) {
  try {
    const json doc = json::parse(text);
    Config config;
    for (const auto& a : doc.at("accounts")) {
      Account account;
      account.id = a.at("id").get<std::string>();
      account.email = a.at("email").get<std::string>();
      if (a.contains("name")) account.name = a.at("name").get<std::string>();
      if (a.contains("plan")) account.license_type = a.at("plan").get<std::string>();
      for (const auto& d : a.value("domains", json::array())) {
        DomainEntry domain;
        domain.name = d.at("name").get<std::string>();
        domain.id = d.value("id", "dom-" + domain.name);
        domain.dravik_port = d.value("dravikPort", std::uint16_t{0});
        account.domains.push_back(domain);
      }
      config.accounts.push_back(std::move(account));
    }
    return config;
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid config: ") + e.what());
  }
}

std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  auto text = zelvane_core::files::read_file(path);
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error().text());
  return parse_config(*text);
}

}  // namespace devserver
