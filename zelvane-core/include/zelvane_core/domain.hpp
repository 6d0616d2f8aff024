// A domain name the program may serve: validated once where it enters (the
// command line, the account's domain list, the agent's file), and from then on
// the only form in which a domain reaches certificate issuance, the per-domain
// folder and the tunnel. (The account API's record of a registered domain,
// with its id and port, is api_client::models::Domain; this is the name alone.)
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace zelvane_core::domain {

// Which rule a refused name broke, in the order the rules are checked.
enum class Fault {
  not_ascii,        // a certificate's DNS name is 7-bit ASCII
  empty,            // the name is the folder of its certificate: not empty,
  dot_folder,       // not "." or "..",
  separator,        // and no '/', '\\' or NUL
  not_server_name,  // neither a DNS name nor an IP literal: unusable as the TLS server name
};

// A refused name: the rule and the text the user is shown for it.
struct DomainError {
  Fault fault = Fault::empty;
  std::string text;  // e.g. "Invalid domain '../x': it contains a path separator or NUL"

  // True for the rules of the certificate material (ASCII, folder name), whose
  // texts have always been shown as certificate-utility errors; false for the
  // server-name rule, shown as a tunnel error ("Invalid SNI").
  bool certificate_rule() const { return fault != Fault::not_server_name; }
};

class Domain {
 public:
  // `text` when it is ASCII, a single folder name, and a DNS name (labels of
  // letters, digits, '-' and '_', at most 63 characters, not starting or ending
  // with '-'; at most 253 in all; one trailing dot allowed) or an IP literal.
  // Nothing is changed: the name keeps its case and is used as given.
  static std::expected<Domain, DomainError> parse(std::string_view text);

  // The name as given: the certificate's DNS name, the folder under certs/,
  // the name in the tunnel's Hello and in the public URL.
  const std::string& text() const { return text_; }
  // The name the tunnel server must prove: the name itself, or for an IP
  // literal its canonical form.
  const std::string& server_name() const { return server_name_; }
  // True when the name is an IPv4 or IPv6 literal (no SNI is sent for it).
  bool is_ip_literal() const { return ip_literal_; }

  friend bool operator==(const Domain& a, const Domain& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const Domain& a, const Domain& b) { return a.text_ <=> b.text_; }

 private:
  Domain(std::string text, std::string server_name, bool ip_literal)
      : text_(std::move(text)), server_name_(std::move(server_name)), ip_literal_(ip_literal) {}

  std::string text_;
  std::string server_name_;
  bool ip_literal_ = false;
};

// True when `name` is a DNS name by the rule of Domain::parse.
bool is_dns_name(std::string_view name);

}  // namespace zelvane_core::domain
