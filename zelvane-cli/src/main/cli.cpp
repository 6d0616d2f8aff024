// The CLI11 definition of zelvane and the mapping of parser outcomes to
// output and exit statuses.
#include "zelvane_cli/cli.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "dravik_lib/proxy.hpp"
#include "zelvane_cli/observe/admin_server.hpp"

namespace zelvane_cli::cli {
namespace {

struct Values {
  int port = -1;
  std::string host;
  std::string domain;
  std::string proxy;
  bool reconnect = false;
  bool plain = false;
  std::uint32_t pool = 0;
  std::vector<std::string> help_topic;
  bool status_json = false;
  std::string config;
  std::string up_host;
  std::string up_proxy;
  std::uint32_t drain_timeout = 0;
  bool up_plain = false;
  std::vector<std::string> names;
  bool force = false;
  std::string metrics;
  std::string access_log;
  unsigned metrics_idle_timeout_ms = 0;
};

const char* const k_top_usage = "Usage: zelvane [OPTIONS] [SUBCOMMAND]";
const char* const k_mirror_usage = "Usage: zelvane mirror [OPTIONS] [DOMAIN]";

// A proxy URL the tunnel can use, or the empty text that turns the proxy off.
CLI::Validator proxy_url_check() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (text.empty()) return "";
        auto url = dravik_lib::proxy::parse_url(text);
        // CLI11 takes an empty result as acceptance and other text as the reason for refusal.
        return url ? "" : "invalid proxy URL: " + url.error();
      },
      "", "proxy URL");
}

// ADDR:PORT for the admin address.
CLI::Validator metrics_address_check() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        auto address = observe::parse_admin_address(text);
        return address ? "" : address.error();
      },
      "", "metrics address");
}

void define(Definition& def, Values* values) {
  auto& app = *def.app;
  app.name("zelvane");
  app.description("Zelvane CLI");
  app.footer("Made by Korvath.");
  app.set_version_flag("-V,--version", std::string("zelvane ") + k_version, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  app.add_subcommand("login", "Authenticate with the API");
  app.add_subcommand("logout", "Logout from the API");
  app.add_subcommand("status", "List available domains from the API")
      ->add_flag("--json", values->status_json, "Print one JSON object for scripts instead of text");
  app.add_subcommand("update", "Update the CLI to the latest version");
  def.mirror = app.add_subcommand(
      "mirror", "Mirror a local port to a domain via an mTLS tunnel through Caddy to the Dravik server");
  def.mirror->set_help_flag("-h,--help", "Print help");
  def.mirror->add_option("-p,--port", values->port, "Local port to expose")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  def.mirror
      ->add_option("--host", values->host, "Host or IP of the tunnel server (overrides default domain connection)")
      ->type_name("HOST");
  def.mirror
      ->add_option("--proxy", values->proxy,
                   "Proxy for the tunnel: http://[USER:PASSWORD@]HOST:PORT, socks5:// or socks5h:// (default: "
                   "HTTPS_PROXY or ALL_PROXY; \"\" for none)")
      ->type_name("URL")
      ->check(proxy_url_check());
  def.mirror->add_flag("--reconnect", values->reconnect,
                       "Reconnect with backoff when the tunnel ends or fails, until Ctrl+C");
  def.mirror->add_flag("--plain", values->plain, "No live status line, even on a terminal");
  def.mirror
      ->add_option("--metrics", values->metrics,
                   "Serve metrics, readiness and a status page on this local address (port 0: any free port)")
      ->type_name("ADDR:PORT")
      ->check(metrics_address_check());
  def.mirror
      ->add_option("--access-log", values->access_log,
                   "Append one JSON line per finished connection to FILE (- for standard output)")
      ->type_name("FILE");
  def.mirror
      ->add_option("--pool", values->pool,
                   "Forwarded connections kept open ahead of visitors, so a new visitor skips the TCP and TLS set-up "
                   "(0-16; default 0)")
      ->type_name("N")
      ->check(CLI::Range(0, 16));
  // For tests: the admin address's idle limit, in milliseconds.
  def.mirror->add_option("--metrics-idle-timeout", values->metrics_idle_timeout_ms)
      ->group("")
      ->check(CLI::Range(1u, 3600000u));
  def.mirror
      ->add_option("DOMAIN", values->domain, std::string("Domain to serve (e.g. app.") + ZELVANE_SERVICE_DOMAIN + ")")
      ->type_name("");
  for (auto* sub : app.get_subcommands({})) {
    if (sub != def.mirror) sub->set_help_flag("-h,--help", "Print help");
  }
  def.config = app.add_subcommand("config", "Check the file that `zelvane up` reads");
  def.config->require_subcommand(1, 1);
  def.config_check = def.config->add_subcommand("check", "Validate the file without connecting");
  def.config_check
      ->add_option("-c,--config", values->config,
                   "The file to check (default: zelvane.toml in the "
                   "user's configuration folder)")
      ->type_name("FILE");
  def.up = app.add_subcommand("up", "Run every tunnel of the file (or those named) until stopped");
  def.up
      ->add_option("-c,--config", values->config,
                   "The file to read (default: zelvane.toml in the user's configuration folder)")
      ->type_name("FILE");
  def.up->add_option("--host", values->up_host, "Host or IP of the tunnel server (overrides the file's host)")
      ->type_name("HOST");
  def.up->add_option("--proxy", values->up_proxy, "Proxy for the tunnels (overrides the file's proxy; \"\" for none)")
      ->type_name("URL")
      ->check(proxy_url_check());
  def.up->add_flag("--plain", values->up_plain, "One line per event, even on a terminal");
  def.up
      ->add_option("--drain-timeout", values->drain_timeout,
                   "Seconds that running connections may take to finish after SIGINT or SIGTERM (default 30)")
      ->type_name("SECS")
      ->check(CLI::Range(0, 86400));
  def.up
      ->add_option("--metrics", values->metrics,
                   "Serve metrics, readiness and a status page on this local address (overrides the file's metrics)")
      ->type_name("ADDR:PORT")
      ->check(metrics_address_check());
  def.up
      ->add_option("--access-log", values->access_log,
                   "Append one JSON line per finished connection to FILE (overrides the file's access_log)")
      ->type_name("FILE");
  // For tests: the admin address's idle limit, in milliseconds.
  def.up->add_option("--metrics-idle-timeout", values->metrics_idle_timeout_ms)
      ->group("")
      ->check(CLI::Range(1u, 3600000u));
  def.up->add_option("NAME", values->names, "Tunnels of the file to run (default: all)")->type_name("");
  def.service = app.add_subcommand("service", "Install or remove the systemd user service that runs `zelvane up`");
  def.service->require_subcommand(1, 1);
  def.service_install = def.service->add_subcommand("install", "Write the systemd user unit for the file");
  def.service_install
      ->add_option("-c,--config", values->config,
                   "The file the service reads (default: zelvane.toml in the user's configuration folder)")
      ->type_name("FILE");
  def.service_install->add_flag("--force", values->force, "Replace a unit that exists");
  def.service_uninstall = def.service->add_subcommand("uninstall", "Remove the systemd user unit");
  for (auto* nested : {def.config, def.config_check, def.up, def.service, def.service_install, def.service_uninstall})
    nested->set_help_flag("-h,--help", "Print help");
  def.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  def.help->add_option("COMMAND", values->help_topic, "The subcommand whose help to show")->type_name("");
}

int print_error(const std::string& message, const char* usage) {
  std::fprintf(stderr, "error: %s\n\n%s\n\nFor more information, try '--help'.\n", message.c_str(), usage);
  return 2;
}

int print_error(const std::string& message, bool mirror) {
  return print_error(message, mirror ? k_mirror_usage : k_top_usage);
}

// The usage line of the subcommand the parser was in when it failed.
const char* usage_of(const Definition& def) {
  if (def.mirror->parsed()) return k_mirror_usage;
  if (def.up->parsed()) return "Usage: zelvane up [OPTIONS] [NAME]...";
  if (def.config_check->parsed()) return "Usage: zelvane config check [OPTIONS]";
  if (def.service_install->parsed()) return "Usage: zelvane service install [OPTIONS]";
  if (def.service_uninstall->parsed()) return "Usage: zelvane service uninstall";
  if (def.config->parsed()) return "Usage: zelvane config check [OPTIONS]";
  if (def.service->parsed()) return "Usage: zelvane service <install|uninstall>";
  return k_top_usage;
}

}  // namespace

Definition make_definition() {
  Definition def;
  def.app = std::make_unique<CLI::App>();
  // The returned definition keeps pointers to the variables its options were bound to, so they
  // need static storage; a local would be gone once this returns.
  static Values unused;
  define(def, &unused);
  return def;
}

ParseOutcome parse(const std::vector<std::string>& args) {
  Definition def;
  def.app = std::make_unique<CLI::App>();
  Values values;
  define(def, &values);
  auto& app = *def.app;

  if (args.size() <= 1) {
    std::fputs(app.help().c_str(), stderr);
    return 2;
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);  // delegates to the chosen subcommand
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::fprintf(stdout, "zelvane %s\n", k_version);
    return 0;
  } catch (const CLI::ParseError& e) {
    return print_error(e.what(), usage_of(def));
  }

  auto chosen = app.get_subcommands();
  if (chosen.empty()) return print_error("a subcommand is required but one was not provided", false);
  const std::string name = chosen.front()->get_name();
  if (name == "help") {
    if (values.help_topic.empty()) {
      std::fputs(make_definition().app->help().c_str(), stdout);
      return 0;
    }
    const std::string& topic = values.help_topic.front();
    CLI::App* sub = nullptr;
    try {
      sub = app.get_subcommand(topic);
    } catch (const CLI::OptionNotFound&) {
      return print_error(fmt::format("unrecognized subcommand '{}'", topic), false);
    }
    std::fputs(sub->help("zelvane").c_str(), stdout);
    return 0;
  }
  if (name == "login") return Cli{Login{}};
  if (name == "logout") return Cli{Logout{}};
  if (name == "status") return Cli{Status{values.status_json}};
  if (name == "update") return Cli{Update{}};
  auto given = [](const CLI::App* sub, const char* option) { return sub->count(option) > 0; };
  if (name == "config")
    return Cli{ConfigCheck{given(def.config_check, "--config") ? std::optional(values.config) : std::nullopt}};
  if (name == "service") {
    if (def.service_uninstall->parsed()) return Cli{ServiceUninstall{}};
    return Cli{ServiceInstall{given(def.service_install, "--config") ? std::optional(values.config) : std::nullopt,
                              values.force}};
  }
  if (name == "up") {
    Up up;
    if (given(def.up, "--config")) up.config = values.config;
    if (given(def.up, "--host")) up.host = values.up_host;
    if (given(def.up, "--proxy")) up.proxy = values.up_proxy;
    if (given(def.up, "--drain-timeout")) up.drain_timeout = values.drain_timeout;
    up.plain = values.up_plain;
    if (given(def.up, "--metrics")) up.metrics = values.metrics;
    if (given(def.up, "--access-log")) up.access_log = values.access_log;
    if (given(def.up, "--metrics-idle-timeout")) {
      up.metrics_idle_timeout = std::chrono::milliseconds(values.metrics_idle_timeout_ms);
    }
    up.names = values.names;
    return Cli{up};
  }
  Mirror mirror;
  if (def.mirror->count("--port") > 0) mirror.port = static_cast<std::uint16_t>(values.port);
  if (def.mirror->count("--host") > 0) mirror.host = values.host;
  if (def.mirror->count("DOMAIN") > 0) mirror.domain = values.domain;
  if (def.mirror->count("--proxy") > 0) mirror.proxy = values.proxy;
  mirror.reconnect = values.reconnect;
  mirror.plain = values.plain;
  if (def.mirror->count("--metrics") > 0) mirror.metrics = values.metrics;
  if (def.mirror->count("--access-log") > 0) mirror.access_log = values.access_log;
  if (def.mirror->count("--metrics-idle-timeout") > 0) {
    mirror.metrics_idle_timeout = std::chrono::milliseconds(values.metrics_idle_timeout_ms);
  }
  mirror.pool = values.pool;
  return Cli{mirror};
}

}  // namespace zelvane_cli::cli
