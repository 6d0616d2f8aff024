// The tunnel test fixtures.
#include "tunnel_test/tunnel_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/pem.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "devserver/components.hpp"
#include "mtls_utils/csr.hpp"
#include "mtls_utils/pem.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/log.hpp"

namespace tunnel_test {

Pki::Pki() : Pki(test_support::make_temp_dir("tunnel-ca")) {
  own_ca_dir_ = true;
}

Pki::Pki(const std::filesystem::path& ca_dir) : ca_dir_(ca_dir), own_ca_dir_(false) {
  auto ca = devserver::Ca::load_or_create(ca_dir_);
  if (!ca) throw std::runtime_error("CA: " + ca.error());
  ca_ = *ca;
  trust_pem_ = ca_->cert_pem();
}

Pki::~Pki() {
  std::error_code ec;
  if (own_ca_dir_) std::filesystem::remove_all(ca_dir_, ec);
}

void Pki::provision(const std::string& domain, long lifetime_s) {
  auto request = mtls_utils::generate_csr("tunnel test", domain);
  if (!request) throw std::runtime_error("CSR: " + request.error().display());
  auto cert = ca_->sign_client_csr(request->second, domain, lifetime_s);
  if (!cert) throw std::runtime_error("signing: " + cert.error());
  auto chain = mtls_utils::parse_pem_blocks(*cert);
  auto key = mtls_utils::parse_pem_blocks(request->first);
  if (!chain || !key || chain->empty() || key->empty()) throw std::runtime_error("PEM of the issued identity");
  dravik_lib::client::Identity identity;
  for (auto& block : *chain) identity.chain.push_back(std::move(block.der));
  identity.key = std::move(key->front().der);
  identities_[domain] = std::move(identity);
}

dravik_lib::client::Identity Pki::identity(const std::string& domain) const {
  const auto found = identities_.find(domain);
  if (found == identities_.end()) throw std::runtime_error("no identity issued for " + domain);
  return found->second;
}

dravik_lib::client::TunnelConfig Pki::config(const std::string& server_host, std::uint16_t local_port,
                                             const std::string& domain, std::optional<std::string> secret,
                                             std::uint16_t requested_port, dravik_lib::client::Options options) const {
  auto name = zelvane_core::domain::Domain::parse(domain);
  if (!name) throw std::runtime_error(name.error().text);
  return dravik_lib::client::TunnelConfig{.identity = identity(domain),
                                          .trust_pem = trust_pem_,
                                          .server_host = server_host,
                                          .domain = std::move(*name),
                                          .requested_port = requested_port,
                                          .local = {"127.0.0.1", local_port},
                                          .secret = std::move(secret),
                                          .options = std::move(options),
                                          .forwarded = {}};
}

TunnelServer::TunnelServer(const Pki& pki, ServerSettings settings) {
  devserver::Account account;
  account.id = "user-test";
  account.email = "test@zelvane.localhost";
  for (const auto& domain : settings.domains) account.domains.push_back({"dom-" + domain, domain, 0});
  services_.config.accounts.push_back(account);
  services_.options.tunnel_address =
      settings.address.empty() ? test_support::free_loopback_address() : settings.address;
  services_.options.faults.tunnel = settings.faults;
  services_.options.tunnel_secret = settings.secret;
  services_.options.timings = settings.timings;
  services_.options.early_data = settings.early_data;
  services_.ca = pki.ca();
  runtime_ = std::make_unique<Runtime>();
  if (auto started = devserver::start_tunnel(runtime_->io(), services_); !started) {
    throw std::runtime_error("tunnel server: " + started.error());
  }
}

std::string pattern(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 29 + static_cast<std::size_t>(seed) * 11 + i / 257) & 0xff);
  return out;
}

std::ostream& operator<<(std::ostream& out, Connection::End end) {
  using End = Connection::End;
  return out << (end == End::clean ? "clean end" : end == End::reset ? "reset" : "still open");
}

std::optional<Connection> expect_request_served(Connection& visitor, Listener& local) {
  visitor.send("GET / HTTP/1.1\r\n\r\n");
  auto service = local.accept();
  EXPECT_TRUE(service) << "the local service was not reached";
  if (!service) return std::nullopt;
  EXPECT_EQ(service->receive(18), "GET / HTTP/1.1\r\n\r\n");
  service->send("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(visitor.receive(19), "HTTP/1.1 200 OK\r\n\r\n");
  return service;
}

TunnelServer::~TunnelServer() {
  // The threads end first; then the task signals go, while the io_context and
  // its strands still exist (their cancellation handlers hold strand
  // executors); the io_context goes last, taking the pending tasks with it.
  runtime_->stop();
  services_.tasks = {};
  runtime_.reset();
}

namespace {
int verify_as_expired(int, X509_STORE_CTX* store) {
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
  return 0;
}
}  // namespace

ScriptedServer::ScriptedServer(const Pki& pki, Script script, Settings settings)
    : script_(std::move(script)), address_(test_support::free_loopback_address()) {
  auto names = settings.names;
  names.push_back(address_);
  auto identity = pki.ca()->issue_server_identity(names);
  if (!identity) throw std::runtime_error("server identity: " + identity.error());
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
  BIO* ca_bio = BIO_new_mem_buf(pki.ca()->cert_pem().data(), static_cast<int>(pki.ca()->cert_pem().size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  X509* ca_cert = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca_cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca_cert);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  BIO_free(ca_bio);
  static const unsigned char k_context[] = "scripted";
  SSL_CTX_set_session_id_context(ctx_, k_context, sizeof k_context - 1);
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     settings.refuse_as_expired ? verify_as_expired : nullptr);
  if (settings.tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);

  runtime_ = std::make_unique<Runtime>();
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address_), 8443);
  acceptor_.emplace(runtime_->io(), endpoint);
  boost::asio::co_spawn(runtime_->io(), accept_loop(), boost::asio::detached);
}

ScriptedServer::~ScriptedServer() {
  runtime_->stop();
  acceptor_.reset();
  runtime_.reset();
  SSL_CTX_free(ctx_);
}

boost::asio::awaitable<void> ScriptedServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(zelvane_core::async::use_nothrow);
    if (ec) co_return;
    boost::asio::co_spawn(boost::asio::make_strand(runtime_->io()), serve(std::move(socket), connections_++),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<void> ScriptedServer::serve(boost::asio::ip::tcp::socket socket, int index) {
  dravik_lib::shared::TlsStream stream(std::move(socket), SSL_new(ctx_), dravik_lib::shared::TlsStream::Role::server);
  auto [ec] = co_await stream.async_handshake(zelvane_core::async::use_nothrow);
  if (ec) {
    // Let the client read the alert before the connection goes away.
    co_await zelvane_core::async::drain_and_close(stream.socket(), std::chrono::seconds(1));
    co_return;
  }
  ++handshakes_;
  Framed framed(std::move(stream));
  co_await script_(framed, index);
}

std::uint16_t unused_local_port() {
  Listener probe;
  const auto port = probe.port();
  probe.close();
  return port;
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(zelvane_core::async::use_nothrow);
}

awaitable<void> wait_for_flag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 250 && !flag; ++i) co_await sleep_for(20ms);
}

CapturedLog::CapturedLog(const char* level) {
  if (level != nullptr) zelvane_core::env::set("ZELVANE_LOG", level);
  zelvane_core::log::reload_from_env();
  testing::internal::CaptureStderr();
}

CapturedLog::~CapturedLog() {
  if (!taken_) testing::internal::GetCapturedStderr();
  zelvane_core::env::unset("ZELVANE_LOG");
  zelvane_core::log::reload_from_env();
}

std::string CapturedLog::take() {
  taken_ = true;
  return testing::internal::GetCapturedStderr();
}

}  // namespace tunnel_test
