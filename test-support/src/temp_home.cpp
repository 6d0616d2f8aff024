// Temporary per-test home folders and loopback address selection.
#include "test_support/temp_home.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace fs = std::filesystem;

// Builds the throwaway surroundings of a test: a temporary root with home and work folders, an
// environment that points into it, and a loopback address to listen on. TempHome creates the root
// through make_temp_dir() and removes it on destruction. env() starts from the current
// environment, and options() combines it with the work folder for the process runners.
fs::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / ("zelvane-" + prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X characters in place, so the pattern must be a
  // modifiable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A file that does not exist or cannot be opened gives an empty string, so callers may read output
// before it has been created.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempHome::TempHome() : root_(make_temp_dir("home")) {
  fs::create_directories(home());
  fs::create_directories(work());
}

TempHome::~TempHome() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

fs::path TempHome::config_dir() const {
#if defined(__APPLE__)
  return home() / "Library" / "Application Support";
#else
  return root_ / "config";
#endif
}

fs::path TempHome::cache_dir() const {
#if defined(__APPLE__)
  return home() / "Library" / "Caches";
#else
  return root_ / "cache";
#endif
}

EnvMap TempHome::env() const {
  EnvMap env = current_env();
  for (auto it = env.begin(); it != env.end();) {
    const bool drop = it->first.starts_with("ZELVANE_") || it->first == "MIRROR_HOST" ||
                      it->first.starts_with("XDG_") || it->first.starts_with("CLICOLOR") || it->first == "BROWSER";
    it = drop ? env.erase(it) : std::next(it);
  }
  env["HOME"] = home().string();
#if !defined(__APPLE__)
  env["XDG_CONFIG_HOME"] = config_dir().string();
  env["XDG_CACHE_HOME"] = cache_dir().string();
#endif
  env["NO_COLOR"] = "1";
  env["BROWSER"] = "false";
  // Keep the daily update check away from the network unless a test points it somewhere.
  env["ZELVANE_GITHUB_API_URL"] = "http://127.0.0.1:9";
  return env;
}

RunOptions TempHome::options() const {
  RunOptions options;
  options.env = env();
  options.cwd = work();
  return options;
}

void TempHome::write(const fs::path& relative, const std::string& text) const {
  // An absolute path would replace work() here, so pass a relative one.
  const auto path = work() / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string free_loopback_address(unsigned short port) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> octet(2, 250);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string address =
        "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return address;
  }
  throw std::runtime_error("no free loopback address");
}

}  // namespace test_support
