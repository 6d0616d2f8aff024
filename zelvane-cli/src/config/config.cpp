// Reading zelvane.toml with toml++: the library's parse error and every
// refused key or value become lines with the file's line and column.
#include "zelvane_cli/config.hpp"
#include "zelvane_cli/observe/admin_server.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <map>
#include <tuple>

#include <boost/asio/ip/address.hpp>

#include "dravik_lib/proxy.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/domain.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::config {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t k_max_drain_seconds = 24 * 3600;
constexpr std::int64_t k_max_pool = 16;

const char* type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: return "nothing";
  }
  return "nothing";
}

Position position_of(const toml::source_region& source) {
  return Position{std::max<std::uint32_t>(source.begin.line, 1), std::max<std::uint32_t>(source.begin.column, 1)};
}

// The faults found so far, each at its place in the file.
class Faults {
 public:
  explicit Faults(const fs::path& path) : path_(path.string()) {}

  void add(Position at, std::string message) { faults_.emplace_back(at.line, at.column, std::move(message)); }
  void add(const toml::source_region& source, std::string message) { add(position_of(source), std::move(message)); }
  bool empty() const { return faults_.empty(); }

  Refusal refusal() {
    std::stable_sort(faults_.begin(), faults_.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    Refusal refusal;
    for (const auto& [line, column, message] : faults_) {
      refusal.lines.push_back(fmt::format("Invalid configuration: {}:{}:{}: {}", zelvane_core::term::visible(path_),
                                          line, column, message));
    }
    return refusal;
  }

 private:
  std::string path_;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> faults_;
};

std::string shown(std::string_view text) {
  return "'" + zelvane_core::term::visible(text) + "'";
}

// A string value, or a fault naming `key` and the type it had.
std::optional<std::string> string_of(const toml::node& node, std::string_view key, Faults& faults) {
  if (const auto* text = node.as_string()) return text->get();
  faults.add(node.source(), fmt::format("{} must be a string (got {})", key, type_name(node.type())));
  return std::nullopt;
}

// An integer within [low, high], or a fault.
std::optional<std::int64_t> integer_of(const toml::node& node, std::string_view key, std::int64_t low,
                                       std::int64_t high, Faults& faults) {
  const auto* number = node.as_integer();
  if (!number) {
    faults.add(node.source(), fmt::format("{} must be an integer (got {})", key, type_name(node.type())));
    return std::nullopt;
  }
  const std::int64_t value = number->get();
  if (value < low || value > high) {
    faults.add(node.source(), fmt::format("{} must be {}..{} (got {})", key, low, high, value));
    return std::nullopt;
  }
  return value;
}

// Where forwarded connections go: an IP literal or a host name.
bool is_local_host(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec || zelvane_core::domain::is_dns_name(text);
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void read_tunnel(const toml::table& table, Faults& faults, std::vector<TunnelEntry>& tunnels,
                 std::vector<Position>& name_at, std::vector<Position>& domain_at) {
  const Position at = position_of(table.source());
  std::optional<std::string> tunnel_name;
  std::optional<Position> name_position;
  std::optional<zelvane_core::domain::Domain> domain;
  std::optional<std::uint16_t> port;
  std::string local_host = k_default_local_host;
  std::optional<std::uint32_t> pool;
  bool has_domain = false;
  bool has_port = false;
  bool usable = true;
  Position domain_position = at;
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    if (name == "name") {
      auto text = string_of(node, name, faults);
      if (!text) {
        usable = false;
      } else if (text->empty() || has_control(*text)) {
        faults.add(node.source(), "name must be a non-empty text without control characters");
        usable = false;
      } else {
        tunnel_name = *text;
        name_position = position_of(node.source());
      }
    } else if (name == "domain") {
      has_domain = true;
      domain_position = position_of(node.source());
      auto text = string_of(node, name, faults);
      if (!text) continue;
      auto parsed = zelvane_core::domain::Domain::parse(*text);
      if (!parsed) {
        faults.add(node.source(), zelvane_core::term::visible(parsed.error().text));
        continue;
      }
      domain = std::move(*parsed);
    } else if (name == "port") {
      has_port = true;
      if (auto number = integer_of(node, name, 1, 65535, faults)) port = static_cast<std::uint16_t>(*number);
    } else if (name == "local_host") {
      auto text = string_of(node, name, faults);
      if (!text) {
        usable = false;
      } else if (!is_local_host(*text)) {
        faults.add(node.source(),
                   fmt::format("local_host must be an IP address or a host name (got {})", shown(*text)));
        usable = false;
      } else {
        local_host = *text;
      }
    } else if (name == "pool") {
      if (auto number = integer_of(node, name, 0, k_max_pool, faults)) pool = static_cast<std::uint32_t>(*number);
    } else {
      faults.add(key.source(), fmt::format("unknown key {} in [[tunnel]]", shown(name)));
    }
  }
  if (!has_domain) faults.add(at, "[[tunnel]] has no domain");
  if (!has_port) faults.add(at, "[[tunnel]] has no port");
  if (!domain || !port || !usable) return;
  TunnelEntry entry{.name = tunnel_name.value_or(domain->text()),
                    .domain = std::move(*domain),
                    .port = *port,
                    .local_host = std::move(local_host),
                    .pool = pool,
                    .position = at};
  tunnels.push_back(std::move(entry));
  name_at.push_back(name_position.value_or(domain_position));
  domain_at.push_back(domain_position);
}

// [limits]: the keys and values of ZELVANE_TUNNEL_LIMITS, durations as
// strings ("2s") and counts as integers.
void read_limits(const toml::node& node, Faults& faults, commands::tunnel::Limits& limits) {
  namespace tunnel = commands::tunnel;
  const auto* table = node.as_table();
  if (!table) {
    faults.add(node.source(), fmt::format("limits must be a table, written [limits] (got {})", type_name(node.type())));
    return;
  }
  for (const auto& [key, value_node] : *table) {
    const tunnel::LimitKey* limit = tunnel::find_limit_key(key.str());
    if (!limit) {
      faults.add(key.source(), fmt::format("unknown key {} in [limits] (the keys are {})", shown(key.str()),
                                           tunnel::limit_key_names()));
      continue;
    }
    std::expected<std::int64_t, std::string> value;
    if (limit->kind == tunnel::LimitKind::count) {
      if (const auto* number = value_node.as_integer()) {
        value = tunnel::check_limit(*limit, number->get());
      } else {
        value =
            std::unexpected(fmt::format("{} must be an integer (got {})", limit->name, type_name(value_node.type())));
      }
    } else if (const auto* text = value_node.as_string()) {
      value = tunnel::parse_limit(*limit, text->get());
    } else {
      value = std::unexpected(fmt::format("{} must be a string with a unit, such as \"2s\" (got {})", limit->name,
                                          type_name(value_node.type())));
    }
    if (!value) {
      faults.add(value_node.source(), value.error());
      continue;
    }
    limits.values[std::string(limit->name)] = *value;
  }
}

// Two tunnels may share neither a name nor a domain.
void check_unique(const std::vector<TunnelEntry>& tunnels, const std::vector<Position>& name_at,
                  const std::vector<Position>& domain_at, Faults& faults) {
  std::map<std::string, std::size_t> names;
  std::map<std::string, std::size_t> domains;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (auto [it, fresh] = names.emplace(tunnels[i].name, i); !fresh) {
      faults.add(name_at[i], fmt::format("duplicate tunnel name {} (also on line {})", shown(tunnels[i].name),
                                         name_at[it->second].line));
    }
    if (auto [it, fresh] = domains.emplace(tunnels[i].domain.text(), i); !fresh) {
      faults.add(domain_at[i], fmt::format("duplicate domain {} (also on line {})", shown(tunnels[i].domain.text()),
                                           domain_at[it->second].line));
    }
  }
}

}  // namespace

bool TunnelEntry::same_as(const TunnelEntry& other) const {
  return name == other.name && domain == other.domain && port == other.port && local_host == other.local_host &&
         pool == other.pool;
}

std::optional<fs::path> choose_path(const std::optional<std::string>& given) {
  if (given) {
    std::error_code ec;
    auto absolute = fs::absolute(fs::path(*given), ec);
    return ec ? fs::path(*given) : absolute.lexically_normal();
  }
  auto folder = zelvane_core::dirs::config_dir();
  if (!folder) return std::nullopt;
  return *folder / k_file_name;
}

std::expected<File, Refusal> parse(std::string_view text, const fs::path& path) {
  Faults faults(path);
  toml::table root;
  try {
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& failure) {
    faults.add(failure.source(), std::string(failure.description()));
    return std::unexpected(faults.refusal());
  }

  File file;
  file.path = path;
  std::vector<Position> name_at;
  std::vector<Position> domain_at;
  bool has_tunnels = false;
  for (const auto& [key, node] : root) {
    const std::string_view name = key.str();
    if (name == "host") {
      file.host = string_of(node, name, faults);
    } else if (name == "proxy") {
      auto proxy = string_of(node, name, faults);
      if (proxy && !proxy->empty()) {
        if (auto url = dravik_lib::proxy::parse_url(*proxy); !url) {
          faults.add(node.source(), "proxy: invalid proxy URL: " + zelvane_core::term::visible(url.error()));
          continue;
        }
      }
      file.proxy = proxy;
    } else if (name == "drain_timeout") {
      if (auto seconds = integer_of(node, name, 0, k_max_drain_seconds, faults))
        file.drain_timeout = std::chrono::seconds(*seconds);
    } else if (name == "metrics") {
      file.metrics = string_of(node, name, faults);
      if (file.metrics) {
        if (auto address = observe::parse_admin_address(*file.metrics); !address) {
          faults.add(node.source(), address.error());
          file.metrics.reset();
        }
      }
    } else if (name == "access_log") {
      file.access_log = string_of(node, name, faults);
    } else if (name == "limits") {
      read_limits(node, faults, file.limits);
    } else if (name == "tunnel") {
      has_tunnels = true;
      const auto* list = node.as_array();
      if (!list || !list->is_array_of_tables()) {
        faults.add(node.source(), "tunnel must be an array of tables, each written [[tunnel]]");
        continue;
      }
      for (const auto& element : *list) read_tunnel(*element.as_table(), faults, file.tunnels, name_at, domain_at);
    } else {
      faults.add(key.source(), fmt::format("unknown key {}", shown(name)));
    }
  }
  if (!has_tunnels) faults.add(Position{}, "no [[tunnel]] table: add one for each tunnel, with a domain and a port");
  check_unique(file.tunnels, name_at, domain_at, faults);
  if (!faults.empty()) return std::unexpected(faults.refusal());
  return file;
}

std::expected<File, Refusal> load(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return std::unexpected(Refusal{{fmt::format(
        "No configuration file at {}: write one with a [[tunnel]] table for each tunnel (domain = \"app.example\", "
        "port = 3000), or name another with --config FILE",
        zelvane_core::term::visible(path.string()))}});
  }
  auto text = zelvane_core::files::read_file(path);
  if (!text) {
    return std::unexpected(Refusal{{fmt::format("Invalid configuration: {}: {}",
                                                zelvane_core::term::visible(path.string()), text.error().text())}});
  }
  return parse(*text, path);
}

std::string local_address(const TunnelEntry& entry) {
  if (entry.local_host.find(':') != std::string::npos) return fmt::format("[{}]:{}", entry.local_host, entry.port);
  return fmt::format("{}:{}", entry.local_host, entry.port);
}

}  // namespace zelvane_cli::config
