// The tunnel test fixtures.
#include "tunnel_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/pem.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>

#include "devserver/components.hpp"
#include "mtls_utils/csr.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/env.hpp"

namespace tunnel_test {

Pki::Pki() : Pki(test_support::make_temp_dir("tunnel-ca")) {
  // Set in the body because the constructor delegated to has just initialised the flag to false.
  own_ca_dir_ = true;
}

// Points HOME and XDG_CONFIG_HOME at a temporary home and remembers the old values for the
// destructor. The environment belongs to the whole process, so Pki objects whose lifetimes overlap
// must end in reverse order, or the wrong values are restored.
Pki::Pki(const std::filesystem::path& ca_dir)
    : ca_dir_(ca_dir),
      own_ca_dir_(false),
      old_home_(zelvane_core::env::get("HOME")),
      old_xdg_(zelvane_core::env::get("XDG_CONFIG_HOME")) {
  zelvane_core::env::set("HOME", home_.home().string());
  zelvane_core::env::set("XDG_CONFIG_HOME", home_.config_dir().string());
  auto ca = devserver::Ca::load_or_create(ca_dir_);
  if (!ca) throw std::runtime_error("CA: " + ca.error());
  ca_ = *ca;
  write_ca_pem(ca_->cert_pem());
}

Pki::~Pki() {
  for (const auto& [name, value] : {std::pair{"HOME", old_home_}, std::pair{"XDG_CONFIG_HOME", old_xdg_}}) {
    if (value) {
      zelvane_core::env::set(name, *value);
    } else {
      // A variable that did not exist before is removed, because an empty value is not the same as
      // an absent one.
      zelvane_core::env::unset(name);
    }
  }
  std::error_code ec;
  // A directory passed in by the caller is left alone, so a later Pki can load the same CA from
  // it.
  if (own_ca_dir_) std::filesystem::remove_all(ca_dir_, ec);
}

// Makes a signing request for the domain, has the test CA sign it for lifetime_s seconds and saves
// the certificate together with the first half of the generated pair. A failure at any step throws
// with the name of that step.
void Pki::provision(const std::string& domain, long lifetime_s) const {
  auto request = mtls_utils::generate_csr("tunnel test", domain);
  if (!request) throw std::runtime_error("CSR: " + request.error().display());
  auto cert = ca_->sign_client_csr(request->second, domain, lifetime_s);
  if (!cert) throw std::runtime_error("signing: " + cert.error());
  if (auto saved = mtls_utils::save_mtls_files(domain, request->first, *cert); !saved) {
    throw std::runtime_error("saving: " + saved.error().display());
  }
}

// Opening the stream truncates an existing file, so a second call replaces the CA text written by
// the constructor.
void Pki::write_ca_pem(const std::string& text) const {
  std::filesystem::create_directories(home_.app_dir());
  std::ofstream(home_.app_dir() / "ca.pem", std::ios::binary) << text;
}

// The services are filled in completely before start_tunnel receives them. A domain
// "app.localhost" is registered under the id "dom-app.localhost", and an empty address setting
// picks a free loopback address.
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
  services_.ca = pki.ca();
  runtime_ = std::make_unique<Runtime>();
  if (auto started = devserver::start_tunnel(runtime_->io(), services_); !started) {
    throw std::runtime_error("tunnel server: " + started.error());
  }
}

TunnelServer::~TunnelServer() {
  // The runtime goes first, explicitly, so that work still pending in it is gone before services_,
  // which start_tunnel was given, is destroyed.
  runtime_.reset();
}

namespace {
// Ignores the result of the normal check and returns 0, which refuses even a valid client
// certificate. The error set here decides which alert OpenSSL sends, in this case "certificate
// expired".
int verify_as_expired(int, X509_STORE_CTX* store) {
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
  return 0;
}
}  // namespace

ScriptedServer::ScriptedServer(const Pki& pki, Script script, Settings settings)
    : script_(std::move(script)), address_(test_support::free_loopback_address()) {
  auto names = settings.names;
  // The server's own address joins the certificate's names, so a client that connects by address
  // finds it there.
  names.push_back(address_);
  auto identity = pki.ca()->issue_server_identity(names);
  if (!identity) throw std::runtime_error("server identity: " + identity.error());
  ctx_ = SSL_CTX_new(TLS_server_method());
  // A memory BIO reads the buffer in place without copying it, so identity has to stay alive until
  // the PEM has been parsed.
  BIO* cert_bio = BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
  BIO* ca_bio = BIO_new_mem_buf(pki.ca()->cert_pem().data(), static_cast<int>(pki.ca()->cert_pem().size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  X509* ca_cert = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca_cert);
  // The context and its store hold references of their own by now, so the local ones can be
  // released.
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca_cert);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  BIO_free(ca_bio);
  // OpenSSL needs a session id context to resume sessions on a server that verifies its clients.
  // The size minus 1 leaves out the terminating zero, giving 8 bytes.
  static const unsigned char k_context[] = "scripted";
  SSL_CTX_set_session_id_context(ctx_, k_context, sizeof k_context - 1);
  // A client that closes the connection without a TLS close_notify then counts as an ordinary end
  // of stream, not as an error.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A client without a certificate fails the handshake. With a null callback, OpenSSL's own check
  // against the CA added above decides.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     settings.refuse_as_expired ? verify_as_expired : nullptr);
  if (settings.tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);

  runtime_ = std::make_unique<Runtime>();
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address_), 8443);
  // This endpoint constructor binds and listens at once, so clients can connect as soon as the
  // ScriptedServer exists. The port is fixed; the address is what keeps servers apart.
  acceptor_.emplace(runtime_->io(), endpoint);
  boost::asio::co_spawn(runtime_->io(), accept_loop(), boost::asio::detached);
}

ScriptedServer::~ScriptedServer() {
  runtime_->stop();
  // The acceptor belongs to the runtime's io context and must be destroyed before it. The TLS
  // context goes last because serve creates its sessions from it.
  acceptor_.reset();
  runtime_.reset();
  SSL_CTX_free(ctx_);
}

boost::asio::awaitable<void> ScriptedServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(zelvane_core::async::use_nothrow);
    if (ec) co_return;
    // Each connection gets its own strand, so its handlers do not run at the same time as one
    // another. The index is taken here, in order of acceptance from 0, and also counts connections
    // whose handshake fails later.
    boost::asio::co_spawn(boost::asio::make_strand(runtime_->io()), serve(std::move(socket), connections_++),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<void> ScriptedServer::serve(boost::asio::ip::tcp::socket socket, int index) {
  dravik_lib::shared::TlsStream stream(std::move(socket), SSL_new(ctx_), dravik_lib::shared::TlsStream::Role::server);
  auto [ec] = co_await stream.async_handshake(zelvane_core::async::use_nothrow);
  if (ec) {
    // Let the client read the alert before the connection goes away.
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    char sink[256];
    // One read holds the socket open until the client sends something or closes. Closing with
    // unread data could reset the connection and lose the alert on its way.
    co_await stream.socket().async_read_some(boost::asio::buffer(sink), zelvane_core::async::use_nothrow);
    co_return;
  }
  // Counts completed handshakes, so it can be lower than connections_.
  ++handshakes_;
  Framed framed(std::move(stream));
  // The stream lives in this coroutine's frame, so the connection lasts until the script returns.
  co_await script_(framed, index);
}

Connection::~Connection() {
  close();
}

Connection Connection::connect(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
  return Connection(fd);
}

void Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // The 5 seconds apply to each wait, not to the whole transfer, so a slow reader is fine as
    // long as it keeps making room.
    if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("send: the peer stopped reading");
    // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
}

// poll also reports a closed or failed connection as ready, so true does not promise data; the
// recv that follows tells the difference.
bool Connection::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Returns fewer than count bytes on a timeout, a close or an error, without saying which;
// receive_to_end makes that distinction. One deadline covers the whole call.
std::string Connection::receive(std::size_t count, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(left)) break;
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For a count of 20000 and a full first read of 16384, the second asks for 3616.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Connection::receive_all(std::chrono::milliseconds timeout) {
  // A count of npos is never reached, so the call ends at the deadline, a close or an error.
  return receive(std::string::npos, timeout);
}

// Data that arrives while waiting is read and thrown away. An orderly end and a reset both count
// as closed, and a peer that keeps sending until the deadline gives false.
bool Connection::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(left)) return false;
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

std::pair<std::string, Connection::End> Connection::receive_to_end(std::chrono::milliseconds timeout) {
  std::string out;
  char buffer[16384];
  for (;;) {
    // The timeout starts anew for every chunk, so it limits the silence between chunks and not the
    // total time, unlike in receive.
    if (!wait_readable(timeout)) return {std::move(out), End::still_open};
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return {std::move(out), End::clean};
    if (n < 0) return {std::move(out), End::reset};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void Connection::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as gone, so the destructor's second close after an explicit one does
  // nothing and cannot hit a reused number.
  fd_ = -1;
}

Listener::Listener(std::uint16_t port, const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Allows binding to a port that still has old connections in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // getsockname overwrites sa with the address actually bound, so for port 0 the number stored
  // below is the one the system chose.
  socklen_t length = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port_ = ntohs(sa.sin_port);
}

Listener::~Listener() {
  close();
}

// An empty result covers both a timeout and a failed accept, so tests must check it before using
// the connection.
std::optional<Connection> Listener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  const int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0) return std::nullopt;
  return Connection(fd);
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Binding a listener for a moment yields a port that was free just then. Nothing reserves it after
// the return.
std::uint16_t unused_local_port() {
  Listener probe;
  const auto port = probe.port();
  probe.close();
  return port;
}

}  // namespace tunnel_test
