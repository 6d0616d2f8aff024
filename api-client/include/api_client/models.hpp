// Records of the account API shared with the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace api_client::models {

// The account's user record inside credentials.json.
struct UserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> name;
};

// One registered domain as the domain list returns it.
struct Domain {
  std::string id;
  std::string name;
  std::uint16_t dravik_port = 0;
};

}  // namespace api_client::models
