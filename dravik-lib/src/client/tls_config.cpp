// Building the client's TLS configuration and its per-connection objects.
#include "tls_config.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "dravik_lib/shared/tls_errors.hpp"
#include "mtls_utils/pem.hpp"
#include "zelvane_core/domain.hpp"
#include "zelvane_core/openssl.hpp"

namespace dravik_lib::client {
namespace {

using zelvane_core::error::Error;
using namespace zelvane_core::openssl;

constexpr std::string_view k_certificate_label = "CERTIFICATE";

// A failure of the configuration itself: nothing on the network.
error::Error local(std::string text) {
  return error::Error(Error::other(std::move(text)), error::Cause::local);
}

}  // namespace

// The latest session offered by the server. It lives as long as the TLS
// context, which every connection made from it keeps alive.
struct TlsClientConfig::SessionCache {
  std::mutex lock;
  SSL_SESSION* latest = nullptr;  // guarded by lock
  ~SessionCache() { SSL_SESSION_free(latest); }
};

namespace {

void free_session_cache(void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TlsClientConfig::SessionCache*>(cache);
}

int session_cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_session_cache);
  return index;
}

X509* parse_certificate(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (cert != nullptr && cursor != der.data() + der.size()) {
    X509_free(cert);
    ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "trailing bytes after the certificate");
    return nullptr;
  }
  return cert;
}

error::Error config_error(const std::string& what) {
  return local("TLS config error: " + what + ": " + shared::take_openssl_error_text());
}

}  // namespace

std::optional<ServerName> parse_server_name(std::string_view domain) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(domain), ec);
  if (!ec) return ServerName{address.to_string(), true};
  if (zelvane_core::domain::is_dns_name(domain)) return ServerName{std::string(domain), false};
  return std::nullopt;
}

error::Result<std::shared_ptr<X509_STORE>> load_trust_store(std::string_view ca_pem_text) {
  auto blocks = mtls_utils::parse_pem_blocks(ca_pem_text);
  if (!blocks) return std::unexpected(local("error parsing CA PEM certificates: " + blocks.error().text()));
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(local("CA load error: " + shared::take_openssl_error_text()));
  for (const auto& block : *blocks) {
    if (block.label != k_certificate_label) continue;
    ERR_clear_error();
    const X509Ptr cert(parse_certificate(block.der));
    const bool added = cert && X509_STORE_add_cert(store.get(), cert.get()) == 1;
    if (!added) return std::unexpected(local("CA load error: " + shared::take_openssl_error_text()));
  }
  return store;
}

error::Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::build(
    std::shared_ptr<X509_STORE> trust, const std::vector<std::vector<unsigned char>>& chain,
    const std::vector<unsigned char>& key_der) {
  ERR_clear_error();
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
  config->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = config->ctx_;
  if (ctx == nullptr) return std::unexpected(config_error("cannot create a TLS context"));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Read ahead into a buffer of several records: one receive per burst of
  // records instead of two per record. The buffer is given back while idle.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 65536);
  // Offer PSK-only key exchange besides PSK with (EC)DHE on resumption: a
  // server that prefers it skips both key exchanges of every forwarded
  // connection, which resumes the session its tunnel's control connection
  // authenticated with certificates. A server that does not keeps (EC)DHE.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ALLOW_NO_DHE_KEX);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE_up_ref(trust.get());
  SSL_CTX_set_cert_store(ctx, trust.get());

  if (chain.empty())
    return std::unexpected(local("TLS config error: the domain's certificate file holds no certificate"));
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const X509Ptr cert(parse_certificate(chain[i]));
    if (!cert) return std::unexpected(config_error("invalid client certificate"));
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (ok != 1) return std::unexpected(config_error("client certificate refused"));
  }
  const unsigned char* cursor = key_der.data();
  const ossl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> pkcs8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key_der.size())));
  const PkeyPtr key(pkcs8 ? EVP_PKCS82PKEY(pkcs8.get()) : nullptr);
  if (!key) return std::unexpected(config_error("invalid or unsupported private key"));
  const bool key_ok = SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!key_ok) return std::unexpected(config_error("private key refused"));

  config->sessions_ = new SessionCache();
  SSL_CTX_set_ex_data(ctx, session_cache_index(), config->sessions_);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsClientConfig::remember_session);
  return config;
}

TlsClientConfig::~TlsClientConfig() {
  SSL_CTX_free(ctx_);  // the session cache goes with the last connection's reference
}

int TlsClientConfig::remember_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), session_cache_index()));
  if (cache == nullptr) return 0;
  std::lock_guard guard(cache->lock);
  SSL_SESSION_free(cache->latest);
  cache->latest = session;
  return 1;  // the cache keeps the reference
}

SSL* TlsClientConfig::new_connection(const ServerName& name) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  if (name.is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.text.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.text.c_str());
  }
  // Each connection gets its own copy: OpenSSL marks a session as not
  // resumable when a connection using it ends without close_notify, and one
  // failed connection must not cost the others their resumption.
  SSL_SESSION* copy = nullptr;
  if (sessions_ != nullptr) {
    std::lock_guard guard(sessions_->lock);
    if (sessions_->latest != nullptr) copy = SSL_SESSION_dup(sessions_->latest);
  }
  if (copy != nullptr) {
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
  }
  return ssl;
}

}  // namespace dravik_lib::client
