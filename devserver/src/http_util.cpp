// Form/query decoding, bearer extraction, escaping and error replies.
#include "devserver/http_util.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "zelvane_core/text.hpp"

namespace devserver::http_util {
namespace {

// Gives -1 for a character that is no hex digit, which percent_decode tests for before it uses a
// value; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is copied as it stands, so malformed input yields
// text and no error: "%2F" becomes "/" (2 * 16 + 15 = 47), while "%2" and "%zz" come out
// unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Splitting comes before decoding, so "%26" or "%3D" inside a value does not end it. "a=1&&b"
// gives a = "1" and b = "": empty pairs are skipped, and a name without "=" gets an empty value.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto name = percent_decode(pair.substr(0, eq));
    const auto value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    out.emplace(name, value);  // the first occurrence wins
  }
  return out;
}

std::map<std::string, std::string> query_of(const HttpRequest& request) {
  const auto question = request.target.find('?');
  if (question == std::string::npos) return {};
  return parse_form(std::string_view(request.target).substr(question + 1));
}

std::string url_encode(std::string_view text) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would index hex
  // out of range. A space becomes "%20" and "+" becomes "%2B", so percent_decode restores both.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
  const std::string value = request.header("authorization");
  constexpr std::string_view scheme = "bearer ";
  // A value no longer than the scheme holds no token; one with nothing but spaces after it is
  // caught after trimming.
  if (value.size() <= scheme.size()) return std::nullopt;
  if (!zelvane_core::text::equals_ignoring_case(std::string_view(value).substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  std::string token = value.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.erase(0, 1);
  while (!token.empty() && token.back() == ' ') token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<zelvane_core::json_fields::Node> json_body(std::string_view body) {
  auto node = zelvane_core::json_fields::parse(body, {1, zelvane_core::json_fields::TooDeep::prune});
  if (!node) return std::nullopt;
  return std::move(*node);
}

HttpReply json_error(int status, std::string_view code, std::string_view message) {
  // dump() throws on text that is not valid UTF-8, so both strings must be valid.
  const nlohmann::json body = {{"code", code}, {"message", message}};
  return HttpReply::json(status, body.dump());
}

}  // namespace devserver::http_util
