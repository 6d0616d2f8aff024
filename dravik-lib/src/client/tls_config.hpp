// The tunnel client's TLS configuration: exactly the CA file's certificates as
// trust anchors, the domain's chain and key as client authentication, and a
// session cache shared by all of the client's connections so that forwarded
// connections resume the control connection's session.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik_lib/error.hpp"

namespace dravik_lib::client {

// The name the server must prove: a DNS name (also sent as SNI) or an IP literal.
struct ServerName {
  std::string text;
  bool is_ip = false;
};

// The domain as a server name, or nothing when it is neither a DNS name nor an IP literal.
std::optional<ServerName> parse_server_name(std::string_view domain);

// A trust store holding every CERTIFICATE block of `ca_pem_text`, in file order.
// Errors: "error parsing CA PEM certificates: ...", "CA load error: ...".
error::Result<std::shared_ptr<X509_STORE>> load_trust_store(std::string_view ca_pem_text);

class TlsClientConfig {
 public:
  // Builds the configuration from the trust store, the DER chain (leaf first) and
  // the PKCS#8 DER key. Errors: "TLS config error: ...".
  static error::Result<std::shared_ptr<TlsClientConfig>> build(std::shared_ptr<X509_STORE> trust,
                                                               const std::vector<std::vector<unsigned char>>& chain,
                                                               const std::vector<unsigned char>& key_der);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // A new client connection object for `name`: SNI, name verification, and the
  // most recent session offered for resumption. Owned by the caller.
  SSL* new_connection(const ServerName& name) const;

  // The server's latest session, shared by the connections of one context.
  struct SessionCache;

 private:
  TlsClientConfig() = default;
  static int remember_session(SSL* ssl, SSL_SESSION* session);

  SSL_CTX* ctx_ = nullptr;
  // Owned by ctx_ and freed with it: a connection holds the context, not this
  // object, and may receive a session ticket after this object is gone.
  SessionCache* sessions_ = nullptr;
};

}  // namespace dravik_lib::client
