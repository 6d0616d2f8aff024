// The domain rules: ASCII, one folder name, a DNS name or an IP literal.
#include "zelvane_core/domain.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace zelvane_core::domain {

bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::expected<Domain, DomainError> Domain::parse(std::string_view text) {
  const auto refuse = [](Fault fault, std::string message) {
    return std::unexpected(DomainError{fault, std::move(message)});
  };
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return refuse(Fault::not_ascii,
                  "Invalid domain for SAN: invalid IA5 string (not 7-bit ASCII): \"" + std::string(text) + "\"");
  }
  if (text.empty()) return refuse(Fault::empty, "Invalid domain: the domain is empty");
  if (text == "." || text == "..") {
    return refuse(Fault::dot_folder, "Invalid domain '" + std::string(text) + "': not usable as a folder name");
  }
  if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    std::string shown;
    for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return refuse(Fault::separator, "Invalid domain '" + shown + "': it contains a path separator or NUL");
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (!ec) return Domain(std::string(text), address.to_string(), true);
  if (is_dns_name(text)) return Domain(std::string(text), std::string(text), false);
  return refuse(Fault::not_server_name, "Invalid SNI");
}

}  // namespace zelvane_core::domain
