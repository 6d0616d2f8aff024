// The domain list request and the access-token loader.
#include "api_client/domains.hpp"

#include "api_client/records.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::domains {
namespace asio = boost::asio;
using error::Error;
namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::into;
using json_fields::Presence;

namespace {
// Fetches the account's domains with the stored access token and decodes the reply. The session is
// loaded, its token copied out and its origin compared with the client's base URL before a request
// is made; then the status decides between an empty list, an error and decoding. The token copy is
// wiped on both the refusal path and the request path. Field tables describe the JSON records,
// with the list's reader calling the one for a single domain on each array element.
constexpr std::string_view k_domains_endpoint = "/domains/cli";

std::unexpected<Error> fail(Error::Kind kind, std::string text, std::optional<long> status = std::nullopt) {
  return std::unexpected(Error::make(kind, std::move(text), status));
}

json_fields::Result<void> read_domain(const json_fields::Node& node, models::Domain& out) {
  // All three fields are required, so one domain without its port makes the whole list fail to
  // decode.
  static const Field<models::Domain> fields[] = {
      {{"id"}, Presence::required, into<models::Domain, &models::Domain::id>},
      {{"name"}, Presence::required, into<models::Domain, &models::Domain::name>},
      {{"dravikPort"}, Presence::required, into<models::Domain, &models::Domain::dravik_port>},
  };
  return json_fields::decode_into<models::Domain>(node, "Domain", fields, out);
}

json_fields::Result<void> read_domains(const json_fields::Node& node, DomainList& out) {
  return json_fields::read_array(node, out.domains, read_domain);
}

}  // namespace

// The error is plain text; list_domains adds the context and the error kind.
std::expected<DomainList, std::string> parse_domain_list(std::string_view body) {
  static const Field<DomainList> fields[] = {{{"domains"}, Presence::required, read_domains}};
  auto document = records::parse(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto list = json_fields::decode<DomainList>(*document, "DomainList", fields);
  if (!list) return std::unexpected(list.error().text());
  return std::move(*list);
}

std::expected<std::string, Error> access_token_of(const session::Session& stored) {
  // The typed reader, so that every command accepts the same spellings.
  auto creds = stored.creds();
  // Covers an unreadable session as well as a file that lacks what the typed reader requires;
  // session_error picks the kind from the state.
  if (!creds) return std::unexpected(session::session_error(stored, std::move(creds.error())));
  // Returns a copy that the session's own wipe does not reach, so list_domains wipes it itself.
  return creds->get().access_token;
}

asio::awaitable<std::expected<std::string, Error>> load_cli_access_token() {
  auto stored = co_await session::Session::load();
  co_return access_token_of(stored);
}

asio::awaitable<std::expected<std::vector<models::Domain>, Error>> list_domains(const ApiClient& client) {
  // Named before it is awaited (a GCC 12 coroutine bug destroys such temporaries twice).
  auto stored = co_await session::Session::load();
  // The other overload holds the session by reference across its awaits, so it has to live in this
  // coroutine's frame until that one finishes.
  co_return co_await list_domains(client, stored);
}

asio::awaitable<std::expected<std::vector<models::Domain>, Error>> list_domains(const ApiClient& client,
                                                                                const session::Session& stored) {
  auto token = access_token_of(stored);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Checked before the request, so that a token is not sent to an API it does not belong to.
  if (auto mismatch = stored.origin_refusal(client.base_url())) {
    zelvane_core::files::secure_wipe(*token);
    co_return fail(Error::Kind::origin_mismatch, std::move(*mismatch));
  }
  auto reply = co_await client.get(std::string(k_domains_endpoint), *token);
  // Wiped before the reply is examined, so that every return below is covered.
  zelvane_core::files::secure_wipe(*token);
  if (!reply) co_return fail(Error::Kind::transport, "Failed to fetch domains: " + reply.error().text);
  // A rejected token is reported as having no domains, not as an error; callers cannot tell the
  // two apart from the result.
  if (reply->status == 401) co_return std::vector<models::Domain>{};
  if (reply->status < 200 || reply->status > 299) {
    // The status goes into both the text and the error itself, so a 503 can be recognised without
    // parsing the message.
    co_return fail(Error::Kind::status,
                   "Failed to list domains (status " + zelvane_core::http::status_text(reply->status) +
                       "): " + client::body_text(reply->body),
                   reply->status);
  }
  auto list = parse_domain_list(reply->body);
  if (!list)
    co_return fail(Error::Kind::invalid_reply,
                   "Failed to parse domain list: " + client::decode_error_text(list.error()));
  co_return std::move(list->domains);
}

}  // namespace api_client::domains
