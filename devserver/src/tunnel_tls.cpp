// The tunnel server's TLS context: its identity from the devserver CA, client
// certificates required and checked against the CA, the SNI domain and the
// registered domains, resumption from the server's own session store
// (tunnel_sessions.cpp), TLS 1.3 early data for an Accept, and the test
// switches that refuse every client certificate as expired or every other one
// as bad.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>

#include "devserver/ca.hpp"
#include "devserver/tunnel_server.hpp"
#include "zelvane_core/openssl.hpp"

namespace devserver::tunnel {
using namespace zelvane_core::openssl;

namespace {

constexpr unsigned char k_session_context[] = "zelvane-devserver-tunnel";
// Early data a ticket allows: an Accept, with room to spare.
constexpr std::uint32_t k_max_early_data = 4096;

int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Client certificate checks beyond the chain: at the leaf, the SNI domain must
// be named by the certificate and registered. The "expired-alert" switch fails
// every leaf as expired, which OpenSSL reports with the certificate_expired alert;
// "refuse-every-other-certificate" rejects the 2nd, 4th, ... leaf it checks
// (bad_certificate), so a client that has a new one issued gets it accepted once.
int verify_client(int preverified, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* state = static_cast<const ServerState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
  if (state->options().faults.has_tunnel("expired-alert")) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
    return 0;
  }
  if (preverified == 0) return 0;
  if (state->options().faults.has_tunnel("refuse-every-other-certificate") &&
      state->next_certificate_check() % 2 == 0) {
    state->log("refusing the client certificate of this connection (refuse-every-other-certificate)");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (sni == nullptr) return 1;  // checked against the Hello's domain later
  if (!certificate_names(X509_STORE_CTX_get_current_cert(store), sni)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  if (state->config().owner_of(sni) == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

bool authenticated(SSL* ssl) {
  return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

bool certificate_names(X509* cert, const std::string& domain) {
  if (cert == nullptr || domain.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(domain, ec);
  // Client certificates carry their domain as a DNS name, even an address.
  if (!ec && X509_check_ip_asc(cert, domain.c_str(), 0) == 1) return true;
  return X509_check_host(cert, domain.data(), domain.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::expected<void, std::string> ServerState::init_tls(const Ca& ca, const std::vector<std::string>& names) {
  auto identity = ca.issue_server_identity(names);
  if (!identity) return std::unexpected("server certificate: " + identity.error());
  ERR_clear_error();
  tls_ = SSL_CTX_new(TLS_server_method());
  if (tls_ == nullptr) return std::unexpected("TLS context: " + error_queue_text());
  SSL_CTX_set_ex_data(tls_, state_index(), this);
  SSL_CTX_set_mode(tls_, SSL_MODE_RELEASE_BUFFERS);
  // Read ahead into a buffer of several records: one receive per burst of
  // records instead of two per record. The buffer is given back while idle.
  SSL_CTX_set_read_ahead(tls_, 1);
  SSL_CTX_set_default_read_buffer_len(tls_, 65536);
  // Resumption with the PSK alone where the client offers it: a forwarded
  // connection then costs no key exchange. OpenSSL before 3.3 cannot prefer
  // it over a (EC)DHE offer and keeps (EC)DHE.
  std::uint64_t options = SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ALLOW_NO_DHE_KEX;
#ifdef SSL_OP_PREFER_NO_DHE_KEX
  options |= SSL_OP_PREFER_NO_DHE_KEX;
#endif
  SSL_CTX_set_options(tls_, options);
  SSL_CTX_set_session_id_context(tls_, k_session_context, sizeof k_session_context - 1);

  BioPtr cert_bio(BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio(BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(tls_, cert.get()) != 1 || SSL_CTX_use_PrivateKey(tls_, key.get()) != 1) {
    return std::unexpected("server identity: " + error_queue_text());
  }

  const std::string& ca_pem = ca.cert_pem();
  BioPtr ca_bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  X509Ptr ca_cert(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
  X509_STORE* store = X509_STORE_new();
  if (!ca_cert || store == nullptr || X509_STORE_add_cert(store, ca_cert.get()) != 1) {
    X509_STORE_free(store);
    return std::unexpected("CA certificate: " + error_queue_text());
  }
  SSL_CTX_set_cert_store(tls_, store);
  SSL_CTX_add_client_CA(tls_, ca_cert.get());
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_client);
  keep_sessions_in_server(tls_);
  if (options_.early_data) {
    // Tickets let a resumed connection send its Accept as early data, in the
    // ClientHello's segment. OpenSSL's own replay guard would make every
    // ticket single-use through its internal session cache, which this
    // server does not keep (sessions live in the store above, shared, and a
    // ticket is renewed only past half its life). The guard is the claim
    // instead: an Accept's identifier is claimed once, so a replayed Accept
    // finds nothing to claim, and no other message is taken as early data.
    SSL_CTX_set_max_early_data(tls_, k_max_early_data);
    SSL_CTX_set_recv_max_early_data(tls_, k_max_early_data);
    SSL_CTX_set_options(tls_, SSL_OP_NO_ANTI_REPLAY);
  }
  return {};
}

ServerState::~ServerState() {
  SSL_CTX_free(tls_);
}

}  // namespace devserver::tunnel
