// Fuzzes the untyped readers of credentials.json (the session check and the
// access-token loader) through the real file in a temporary configuration
// folder, and holds them to the typed reader: when both kinds accept a file
// they see the same token, and the session check follows the "expires" time.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api_client/client.hpp"
#include "api_client/domains.hpp"
#include "api_client/rfc3339.hpp"
#include "check.hpp"
#include "zelvane_cli/models.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rfc3339 = api_client::rfc3339;

fs::path credentials_path;

// What the untyped readers made of the file.
struct Outcome {
  bool session_valid = false;
  std::expected<std::string, api_client::error::Error> token = std::unexpected(api_client::error::Error::other(""));
};

asio::awaitable<void> read_both(Outcome& outcome) {
  const api_client::ApiClient client("http://127.0.0.1:9");
  outcome.session_valid = (co_await client.validate_session()).has_value();
  outcome.token = co_await api_client::domains::load_cli_access_token();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/zelvane-fuzz-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("HOME", folder, 1);
  ::setenv("XDG_CONFIG_HOME", folder, 1);
  fs::create_directories(fs::path(folder) / "zelvane");
  credentials_path = fs::path(folder) / "zelvane" / "credentials.json";
  static const fs::path temporary_home = folder;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(temporary_home, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(credentials_path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const auto before = rfc3339::Instant::from(std::chrono::system_clock::now());
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(io, read_both(outcome), asio::detached);
  io.run();
  const auto after = rfc3339::Instant::from(std::chrono::system_clock::now());

  const auto typed =
      zelvane_cli::models::parse_stored_creds(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!typed) return 0;
  if (outcome.token) FUZZ_CHECK(*outcome.token == typed->access_token);
  const auto expires = typed->expires ? rfc3339::parse(*typed->expires) : std::nullopt;
  if (expires && *expires > after) FUZZ_CHECK(outcome.session_valid);
  if (!expires || *expires <= before) FUZZ_CHECK(!outcome.session_valid);
  return 0;
}
