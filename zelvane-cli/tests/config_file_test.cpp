// zelvane.toml through the real executable: `config check` on good and bad
// files (each fault with its line and column), the default path beside the
// application folder, and `up` refusing a bad file before anything starts.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"

namespace {

using test_support::TempHome;

test_support::RunResult zelvane(const TempHome& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {test_support::zelvane_bin().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv, home.options());
}

std::filesystem::path write_file(const TempHome& home, const std::string& name, const std::string& text) {
  const auto path = home.work() / name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(ConfigFile, CheckListsEveryTunnelWithWhereItsConnectionsGo) {
  TempHome home;
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / "zelvane.toml") << "# two tunnels\n"
                                                       "host = \"tunnel.example\"\n"
                                                       "proxy = \"\"\n"
                                                       "drain_timeout = 5\n"
                                                       "metrics = \"127.0.0.1:0\"\n"
                                                       "access_log = \"-\"\n"
                                                       "\n"
                                                       "[limits]\n"
                                                       "connect = \"5s\"\n"
                                                       "keepalive_idle = \"1m\"\n"
                                                       "max_open = 20000\n"
                                                       "\n"
                                                       "[[tunnel]]\n"
                                                       "name = \"web\"\n"
                                                       "domain = \"app.example\"\n"
                                                       "port = 3000\n"
                                                       "pool = 2\n"
                                                       "\n"
                                                       "[[tunnel]]\n"
                                                       "domain = \"api.example\"\n"
                                                       "port = 8080\n"
                                                       "local_host = \"::1\"\n";
  // The default file sits beside the application folder, not inside it.
  auto result = zelvane(home, {"config", "check"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "web          app.example -> 127.0.0.1:3000\n"
            "api.example  api.example -> [::1]:8080\n");
  EXPECT_EQ(result.err, "");

  // -c names another file, relative to the working folder.
  write_file(home, "other.toml", "[[tunnel]]\nname = \"web\"\ndomain = \"app.example\"\nport = 3000\n");
  result = zelvane(home, {"config", "check", "-c", "other.toml"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "web  app.example -> 127.0.0.1:3000\n");
  result = zelvane(home, {"config", "check", "--config", (home.work() / "other.toml").string()});
  EXPECT_EQ(result.out, "web  app.example -> 127.0.0.1:3000\n");
}

TEST(ConfigFile, MissingFileNamesThePathItLookedAt) {
  TempHome home;
  const std::string expected_path = (home.config_dir() / "zelvane.toml").string();
  for (const auto& command : {std::vector<std::string>{"config", "check"}, std::vector<std::string>{"up"}}) {
    SCOPED_TRACE(command.front());
    auto result = zelvane(home, command);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "No configuration file at " + expected_path +
                              ": write one with a [[tunnel]] table for each tunnel (domain = \"app.example\", port = "
                              "3000), or name another with --config FILE\n");
  }
}

TEST(ConfigFile, BadFilesAreRefusedWithLineAndColumn) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> faults;  // after "Invalid configuration: PATH:"
  };
  const std::string good = "[[tunnel]]\ndomain = \"ok.example\"\nport = 3000\n";
  const std::vector<Case> cases = {
      {"port out of range",
       "host = \"h\"\n\n[[tunnel]]\nname = \"web\"\ndomain = \"app.example\"\n\nport = 70000\n",
       {"7:8: port must be 1..65535 (got 70000)"}},
      {"port zero", "[[tunnel]]\ndomain = \"a.example\"\nport = 0\n", {"3:8: port must be 1..65535 (got 0)"}},
      {"unknown top-level key", "colour = true\n" + good, {"1:1: unknown key 'colour'"}},
      {"unknown tunnel key",
       "[[tunnel]]\ndomain = \"a.example\"\nport = 1\n  lport = 2\n",
       {"4:3: unknown key 'lport' in [[tunnel]]"}},
      {"wrong type of port",
       "[[tunnel]]\ndomain = \"a.example\"\nport = \"3000\"\n",
       {"3:8: port must be an integer (got string)"}},
      {"wrong type of domain", "[[tunnel]]\ndomain = 5\nport = 1\n", {"2:10: domain must be a string (got integer)"}},
      {"wrong type of host", "host = [\"a\"]\n" + good, {"1:8: host must be a string (got array)"}},
      {"wrong type of drain_timeout",
       "drain_timeout = 1.5\n" + good,
       {"1:17: drain_timeout must be an integer (got float)"}},
      {"negative drain_timeout", "drain_timeout = -1\n" + good, {"1:17: drain_timeout must be 0..86400 (got -1)"}},
      {"pool out of range",
       "[[tunnel]]\ndomain = \"a.example\"\nport = 1\npool = 17\n",
       {"4:8: pool must be 0..16 (got 17)"}},
      {"missing domain and port",
       "[[tunnel]]\nname = \"x\"\n",
       {"1:1: [[tunnel]] has no domain", "1:1: [[tunnel]] has no port"}},
      {"missing port", good + "\n[[tunnel]]\ndomain = \"b.example\"\n", {"5:1: [[tunnel]] has no port"}},
      {"domain mirror refuses",
       "[[tunnel]]\ndomain = \"../etc\"\nport = 1\n",
       {"2:10: Invalid domain '../etc': it contains a path separator or NUL"}},
      {"duplicate name",
       "[[tunnel]]\nname = \"web\"\ndomain = \"a.example\"\nport = 1\n[[tunnel]]\nname = \"web\"\ndomain = "
       "\"b.example\"\nport = 2\n",
       {"6:8: duplicate tunnel name 'web' (also on line 2)"}},
      {"duplicate domain",
       "[[tunnel]]\ndomain = \"a.example\"\nport = 1\n[[tunnel]]\nname = \"two\"\ndomain = \"a.example\"\nport = 2\n",
       {"6:10: duplicate domain 'a.example' (also on line 2)"}},
      {"no tunnel at all",
       "host = \"h\"\n",
       {"1:1: no [[tunnel]] table: add one for each tunnel, with a domain and a port"}},
      {"tunnel as one table",
       "[tunnel]\ndomain = \"a.example\"\nport = 1\n",
       {"1:1: tunnel must be an array of tables, each written [[tunnel]]"}},
      {"bad local_host",
       "[[tunnel]]\ndomain = \"a.example\"\nport = 1\nlocal_host = \"no such host\"\n",
       {"4:14: local_host must be an IP address or a host name (got 'no such host')"}},
      {"bad proxy", "proxy = \"ftp://p:1\"\n" + good, {"1:9: proxy: invalid proxy URL: "}},
      {"TOML syntax", "[[tunnel]]\ndomain = \"a.example\nport = 1\n", {"2:20: "}},
      {"unknown limits key",
       "[limits]\nconect = \"2s\"\n" + good,
       {"2:1: unknown key 'conect' in [limits] (the keys are connect, "}},
      {"limits duration without a unit",
       "[limits]\nconnect = \"2\"\n" + good,
       {"2:11: connect: '2' is not a duration: write a whole number with ms, s, m or h (500ms, 2s)"}},
      {"limits duration as a number",
       "[limits]\nconnect = 2\n" + good,
       {"2:11: connect must be a string with a unit, such as \"2s\" (got integer)"}},
      {"limits count as a string",
       "[limits]\nmax_open = \"20000\"\n" + good,
       {"2:12: max_open must be an integer (got string)"}},
      {"limits count out of range", "[limits]\nmax_open = 0\n" + good, {"2:12: max_open must be 1..1000000 (got 0)"}},
      {"limits keepalive in part seconds",
       "[limits]\nkeepalive_idle = \"1500ms\"\n" + good,
       {"2:18: keepalive_idle: '1500ms' is not a whole number of seconds"}},
      {"limits not a table", "limits = 5\n" + good, {"1:10: limits must be a table, written [limits] (got integer)"}},
      {"several faults in file order",
       "bogus = 1\n[[tunnel]]\ndomain = \"a.example\"\nport = 99999\n",
       {"1:1: unknown key 'bogus'", "4:8: port must be 1..65535 (got 99999)"}},
  };
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = write_file(home, "bad.toml", c.text);
    const std::string prefix = "Invalid configuration: " + path.string() + ":";
    for (const auto& command : {std::vector<std::string>{"config", "check", "-c", path.string()},
                                std::vector<std::string>{"up", "--plain", "-c", path.string()}}) {
      SCOPED_TRACE(command.front());
      const auto result = zelvane(home, command);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      std::vector<std::string> lines;
      std::istringstream in(result.err);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      ASSERT_EQ(lines.size(), c.faults.size()) << result.err;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(prefix + c.faults[i], 0), 0u) << lines[i];
      }
    }
  }
}
