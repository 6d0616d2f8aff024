// What the devserver's components share: options, accounts, the CA and the
// component states. Built once by main and kept alive for the whole run.
#pragma once

#include <memory>

#include "devserver/ca.hpp"
#include "devserver/config.hpp"
#include "devserver/options.hpp"

namespace devserver {

class AccountState;    // sessions, device codes (account API)
class TunnelRegistry;  // live tunnels by domain (tunnel server, front door)

struct Services {
  Options options;
  Config config;
  std::shared_ptr<Ca> ca;
  std::shared_ptr<AccountState> accounts;
  std::shared_ptr<TunnelRegistry> tunnels;
};

}  // namespace devserver
