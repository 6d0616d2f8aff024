// The domain list request and the access-token loader.
#include "api_client/domains.hpp"

#include "api_client/credentials.hpp"
#include "api_client/json_reader.hpp"
#include "api_client/origin.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::domains {
namespace asio = boost::asio;
using error::Error;
using json_reader::Field;
using json_reader::Node;

namespace {
constexpr std::string_view k_domains_endpoint = "/domains/cli";

std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::other(std::move(text)));
}

std::expected<models::Domain, std::string> read_domain(const Node& node) {
  models::Domain domain;
  auto decoded = json_reader::decode_object(node, "Domain",
                                            {
                                                Field{{"id"},
                                                      true,
                                                      [&](const Node& value) -> std::expected<void, std::string> {
                                                        auto id = json_reader::read_string(value);
                                                        if (!id) return std::unexpected(std::move(id.error()));
                                                        domain.id = std::move(*id);
                                                        return {};
                                                      }},
                                                Field{{"name"},
                                                      true,
                                                      [&](const Node& value) -> std::expected<void, std::string> {
                                                        auto name = json_reader::read_string(value);
                                                        if (!name) return std::unexpected(std::move(name.error()));
                                                        domain.name = std::move(*name);
                                                        return {};
                                                      }},
                                                Field{{"dravikPort"},
                                                      true,
                                                      [&](const Node& value) -> std::expected<void, std::string> {
                                                        auto port = json_reader::read_u16(value);
                                                        if (!port) return std::unexpected(std::move(port.error()));
                                                        domain.dravik_port = *port;
                                                        return {};
                                                      }},
                                            });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return domain;
}

}  // namespace

std::expected<DomainList, std::string> parse_domain_list(std::string_view body) {
  auto document = json_reader::parse_document(body);
  if (!document) return std::unexpected(std::move(document.error()));
  DomainList list;
  auto decoded = json_reader::decode_object(
      *document, "DomainList",
      {Field{{"domains"}, true, [&](const Node& value) -> std::expected<void, std::string> {
               if (value.kind != Node::Kind::array) {
                 return std::unexpected("invalid type: " + json_reader::describe(value) + ", expected a sequence");
               }
               for (std::size_t i = 0; i < value.elements.size(); ++i) {
                 auto domain = read_domain(value.elements[i]);
                 if (!domain) return std::unexpected(json_reader::located(std::to_string(i), domain.error()));
                 list.domains.push_back(std::move(*domain));
               }
               return {};
             }}});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return list;
}

asio::awaitable<std::expected<std::string, Error>> load_cli_access_token() {
  // The typed reader, so that every command accepts the same spellings.
  auto stored = co_await credentials::read_stored_creds();
  if (!stored) co_return fail(std::move(stored.error()));
  co_return std::move(stored->access_token);
}

asio::awaitable<std::expected<std::vector<models::Domain>, Error>> list_domains(const ApiClient& client) {
  auto token = co_await load_cli_access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (auto stored = co_await credentials::read_stored_creds()) {
    if (auto mismatch = origin::origin_mismatch(stored->api_origin, client.base_url())) {
      zelvane_core::files::secure_wipe(*token);
      co_return fail(std::move(*mismatch));
    }
  }
  auto reply = co_await client.get(std::string(k_domains_endpoint), *token);
  zelvane_core::files::secure_wipe(*token);
  if (!reply) co_return fail("Failed to fetch domains: " + reply.error().text);
  if (reply->status == 401) co_return std::vector<models::Domain>{};
  if (reply->status < 200 || reply->status > 299) {
    co_return fail("Failed to list domains (status " + zelvane_core::http::status_text(reply->status) +
                   "): " + client::body_text(reply->body));
  }
  auto list = parse_domain_list(reply->body);
  if (!list) co_return fail("Failed to parse domain list: " + client::decode_error_text(list.error()));
  co_return std::move(list->domains);
}

}  // namespace api_client::domains
