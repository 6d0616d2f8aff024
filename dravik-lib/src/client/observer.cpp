// The names of how a forwarded connection ended, as logs and endpoints write them.
#include "dravik_lib/observer.hpp"

namespace dravik_lib::client {

const char* result_name(ConnectionResult result) {
  switch (result) {
    case ConnectionResult::ok: return "ok";
    case ConnectionResult::tunnel_error: return "tunnel_error";
    case ConnectionResult::local_refused: return "local_refused";
    case ConnectionResult::local_error: return "local_error";
  }
  return "ok";
}

}  // namespace dravik_lib::client
