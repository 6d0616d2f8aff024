// The domains registered to the logged-in account, and the stored access token
// that authorises the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "api_client/client.hpp"
#include "api_client/error.hpp"
#include "api_client/models.hpp"
#include "api_client/session.hpp"

namespace api_client::domains {

// The success reply of the domain list.
struct DomainList {
  std::vector<models::Domain> domains;
};

// Decodes a DomainList: "domains" is required, each domain needs "id", "name"
// and a "dravikPort" in 0..65535; other members are ignored.
std::expected<DomainList, std::string> parse_domain_list(std::string_view body);

// The stored access token, read by the typed reader of credentials.json
// ("access_token", "accessToken" or "token", exactly one of them).
boost::asio::awaitable<std::expected<std::string, error::Error>> load_cli_access_token();
// The access token of a session already read, with the same failures.
std::expected<std::string, error::Error> access_token_of(const session::Session& stored);

// The account's domains in the service's order; an empty list when the service
// answers 401.
boost::asio::awaitable<std::expected<std::vector<models::Domain>, error::Error>> list_domains(const ApiClient& client);
// The same with a session already read: its token goes only to its own API.
boost::asio::awaitable<std::expected<std::vector<models::Domain>, error::Error>> list_domains(
    const ApiClient& client, const session::Session& stored);

}  // namespace api_client::domains
