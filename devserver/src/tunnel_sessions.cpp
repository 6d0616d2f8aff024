// The tunnel server's TLS sessions, kept here instead of in tickets: a ticket
// the client presents is then only a session id, and every connection that
// resumes a session shares the one SSL_SESSION (with the client certificate
// it holds) instead of decoding its own copy from the ticket, which cost about
// 2 KiB per forwarded connection for as long as it stayed open. On each
// resumption the connection is also told what it will not need: no client
// Certificate comes, so the handshake transcript need not be kept for one
// (about 1.7 KiB more), and no new ticket unless its session is past half its
// lifetime (a ticket per forwarded connection cost bytes on the wire and a
// session in this cache each).
#include <openssl/ssl.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "devserver/tunnel_server.hpp"

namespace devserver::tunnel {
namespace {

// Sessions kept at most; the oldest go first. Each tunnel's control
// connection adds two, a renewal one.
constexpr std::size_t k_max_sessions = 20000;

// One session as issued, never given to a connection, and the copy that the
// connections resuming it share. OpenSSL marks the session of a connection
// that ends without close_notify as not resumable; the shared copy is then
// made again from the original, for the connections that come after.
struct Kept {
  SSL_SESSION* original = nullptr;
  SSL_SESSION* shared = nullptr;
  void free() {
    SSL_SESSION_free(original);
    SSL_SESSION_free(shared);
  }
};

class SessionStore {
 public:
  ~SessionStore() {
    for (auto& [id, kept] : sessions_) kept.free();
  }

  // Keeps a copy of `session`, the connection's own, which OpenSSL may mark
  // as not resumable when that connection ends.
  void add(SSL_SESSION* issued) {
    SSL_SESSION* session = SSL_SESSION_dup(issued);
    if (session == nullptr) return;
    std::lock_guard guard(lock_);
    const std::string id = id_of(session);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      it->second.free();
      it->second = Kept{session, nullptr};
      return;
    }
    sessions_.emplace(id, Kept{session, nullptr});
    order_.push_back(id);
    while (sessions_.size() > k_max_sessions && !order_.empty()) {
      forget_locked(order_.front());
      order_.pop_front();
    }
    if (order_.size() > 2 * k_max_sessions) compact_locked();
  }

  // The live session `id`, with a reference for the caller, or nullptr.
  SSL_SESSION* find(const unsigned char* id, int length) {
    std::lock_guard guard(lock_);
    const auto it = sessions_.find(std::string(reinterpret_cast<const char*>(id), static_cast<std::size_t>(length)));
    if (it == sessions_.end()) return nullptr;
    Kept& kept = it->second;
    if (expired(kept.original)) {
      kept.free();
      sessions_.erase(it);
      return nullptr;
    }
    if (kept.shared == nullptr || SSL_SESSION_is_resumable(kept.shared) != 1) {
      SSL_SESSION_free(kept.shared);
      kept.shared = SSL_SESSION_dup(kept.original);
      if (kept.shared == nullptr) return nullptr;
    }
    SSL_SESSION_up_ref(kept.shared);
    return kept.shared;
  }

 private:
  static std::string id_of(const SSL_SESSION* session) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    return std::string(reinterpret_cast<const char*>(id), length);
  }
  static bool expired(const SSL_SESSION* session) {
    return static_cast<long>(std::time(nullptr)) >=
           static_cast<long>(SSL_SESSION_get_time(session)) + static_cast<long>(SSL_SESSION_get_timeout(session));
  }
  void forget_locked(const std::string& id) {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second.free();
    sessions_.erase(it);
  }
  // Drops ids of sessions removed since, so that the order stays bounded too.
  void compact_locked() {
    std::deque<std::string> kept;
    for (auto& id : order_) {
      if (sessions_.contains(id)) kept.push_back(std::move(id));
    }
    order_.swap(kept);
  }

  std::mutex lock_;
  std::unordered_map<std::string, Kept> sessions_;  // guarded by lock_
  std::deque<std::string> order_;                   // ids, oldest first; guarded by lock_
};

int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* store, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionStore*>(store); });
  return index;
}

SessionStore* store_of(SSL* ssl) {
  return static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  if (auto* store = store_of(ssl)) store->add(session);
  return 0;  // the store keeps a copy, not this reference
}

SSL_SESSION* on_lookup(SSL* ssl, const unsigned char* id, int length, int* copy) {
  *copy = 0;  // the reference find() took goes to OpenSSL
  auto* store = store_of(ssl);
  SSL_SESSION* session = store != nullptr ? store->find(id, length) : nullptr;
  if (session == nullptr) return nullptr;
  // Should OpenSSL not resume after all, the full handshake asks for no
  // certificate and serve_connection closes the connection (authenticated()).
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  const long age = static_cast<long>(std::time(nullptr)) - static_cast<long>(SSL_SESSION_get_time(session));
  if (age * 2 < static_cast<long>(SSL_SESSION_get_timeout(session))) SSL_set_num_tickets(ssl, 0);
  return session;
}

}  // namespace

void keep_sessions_in_server(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, store_index(), new SessionStore());
  // Tickets that are session ids (TLS 1.3 "stateful" tickets), looked up here only.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  SSL_CTX_sess_set_get_cb(ctx, on_lookup);
}

}  // namespace devserver::tunnel
