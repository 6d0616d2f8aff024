// The plain OpenSSL tunnel server for data-path tests.
#include "tunnel_test/raw_tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <csignal>
#include <mutex>
#include <stdexcept>

#include "test_support/temp_home.hpp"

namespace tunnel_test {
namespace {

constexpr const char* k_connection_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

SSL_CTX* server_context(const Pki& pki, const std::string& address, bool tls12_only) {
  auto identity = pki.ca()->issue_server_identity({"app.localhost", address});
  if (!identity) throw std::runtime_error("server identity: " + identity.error());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

}  // namespace

RawTlsServer::RawTlsServer(const Pki& pki, Settings settings, Script script)
    : script_(std::move(script)), address_(test_support::free_loopback_address()) {
  // OpenSSL's socket BIO writes without MSG_NOSIGNAL: a client that went away must fail a write, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = server_context(pki, address_, settings.tls12_only);
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8443);
  ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 8) != 0) {
    throw std::runtime_error("raw TLS server: cannot listen on " + address_);
  }
  thread_ = std::thread([this] { run(); });
}

RawTlsServer::~RawTlsServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

std::string RawTlsServer::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

SSL* RawTlsServer::accept_tls(int& fd) {
  pollfd p{listener_, POLLIN, 0};
  while (!stopping_) {
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) return nullptr;
    if (ready == 0) continue;
    fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return nullptr;
    // Every blocking call gives up after a while, so a broken case cannot hang the test.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) return ssl;
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return nullptr;
}

void RawTlsServer::run() {
  const auto fail = [this](std::string text) {
    std::lock_guard lock(failure_mutex_);
    failure_ = std::move(text);
  };
  int control_fd = -1;
  SSL* control = accept_tls(control_fd);
  if (control == nullptr) return fail("control connection: no handshake");
  const std::string hello = read_frame(control);
  const std::string reply = "{\"Hello\":" + std::to_string(k_public_port) + "}" + '\0' + "{\"Connection\":\"" +
                            k_connection_id + "\"}" + '\0';
  if (hello.find("\"Hello\"") == std::string::npos || !write_all(control, reply)) {
    fail("control connection: no Hello");
  } else {
    int fd = -1;
    if (SSL* forwarded = accept_tls(fd)) {
      if (read_frame(forwarded).find(k_connection_id) == std::string::npos) {
        fail("forwarded connection: no Accept");
      } else {
        script_(forwarded, fd);
      }
      SSL_free(forwarded);
      ::close(fd);
    } else if (!stopping_) {
      fail("forwarded connection: no handshake");
    }
  }
  script_done_ = true;
  // The control connection stays up until the test ends.
  while (!stopping_) ::poll(nullptr, 0, 50);
  SSL_free(control);
  ::close(control_fd);
}

std::string read_frame(SSL* ssl) {
  std::string frame;
  char c = 0;
  while (SSL_read(ssl, &c, 1) == 1) {
    if (c == '\0') return frame;
    frame.push_back(c);
  }
  return frame;
}

bool write_all(SSL* ssl, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &n) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace tunnel_test
