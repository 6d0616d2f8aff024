// What the devserver's components share: options, accounts, the CA and the
// component states. Built once by main and kept alive for the whole run.
#pragma once

#include <memory>

#include "devserver/ca.hpp"
#include "devserver/config.hpp"
#include "devserver/options.hpp"
#include "zelvane_core/async_tasks.hpp"

namespace devserver {

class AccountState;    // sessions, device codes (account API)
class TunnelRegistry;  // live tunnels by domain (tunnel server, front door)

// The devserver's tasks, each bound to a cancellation signal, for its orderly
// stop: the listeners (accept loops, the claim timer) stop first, the
// connections after the stop grace.
struct Tasks {
  std::shared_ptr<zelvane_core::async::TaskSignals> listeners = std::make_shared<zelvane_core::async::TaskSignals>();
  std::shared_ptr<zelvane_core::async::TaskSignals> connections = std::make_shared<zelvane_core::async::TaskSignals>();
};

struct Services {
  Options options;
  Config config;
  std::shared_ptr<Ca> ca;
  std::shared_ptr<AccountState> accounts;
  std::shared_ptr<TunnelRegistry> tunnels;
  Tasks tasks;
};

}  // namespace devserver
