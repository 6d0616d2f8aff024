// Accounts and their domains, read from a small JSON config file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct DomainEntry {
  std::string id;
  std::string name;
  std::uint16_t dravik_port = 0;
};

struct Account {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> license_type;  // plan name; absent = no licence record
  std::vector<DomainEntry> domains;
};

struct Config {
  std::vector<Account> accounts;

  const Account* find_account(const std::string& id) const;
  // The account that owns the domain, if any.
  const Account* owner_of(const std::string& domain) const;
};

// The built-in demo configuration: one account owning "app.localhost".
Config default_config();
// Parses the config file; the error text says what is wrong and where.
std::expected<Config, std::string> load_config(const std::filesystem::path& path);
std::expected<Config, std::string> parse_config(const std::string& text);

}  // namespace devserver
