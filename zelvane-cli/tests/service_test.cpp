// `zelvane service install` / `uninstall` through the real executable in a
// temporary home: the unit it writes (checked by systemd's own verifier, which
// loads it without any running service manager), the environment it carries,
// the refusals, and the removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"

namespace {

using test_support::TempHome;

struct Home {
  TempHome home;
  std::filesystem::path config = home.config_dir() / "zelvane.toml";
  std::filesystem::path unit = home.config_dir() / "systemd" / "user" / "zelvane.service";

  Home() {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(config) << "drain_timeout = 10\n[[tunnel]]\nname = \"web\"\ndomain = \"app.example\"\nport = 3000\n";
  }

  test_support::RunResult zelvane(const std::vector<std::string>& args, const test_support::EnvMap& extra = {}) {
    auto options = home.options();
    for (const auto& [name, value] : extra) options.env[name] = value;
    std::vector<std::string> argv = {test_support::zelvane_bin().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv, options);
  }
};

std::string expected_output(const Home& h) {
  const std::string user = test_support::run({"id", "-un"}).out;
  return "Wrote " + h.unit.string() + "\nThe service reads " + h.config.string() +
         "\n"
         "Start it now and at every login:\n"
         "  systemctl --user daemon-reload\n"
         "  systemctl --user enable --now zelvane\n"
         "Keep it running without a login session and start it at boot:\n"
         "  loginctl enable-linger " +
         user;
}

}  // namespace

TEST(Service, InstallWritesAUnitThatSystemdAccepts) {
  Home h;
  const auto result = h.zelvane({"service", "install"}, {{"HTTPS_PROXY", "http://alice:50%off@proxy.test:3128"},
                                                         {"ZELVANE_LOG", "debug"},
                                                         {"NO_PROXY", "localhost,.internal"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, expected_output(h));
  const std::string unit = test_support::slurp(h.unit);
  struct stat st {};
  ASSERT_EQ(::stat(h.unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the unit may carry a proxy password";

  const std::string exe = std::filesystem::canonical(test_support::zelvane_bin()).string();
  for (const std::string& line : std::vector<std::string>{
           "Type=notify",
           "ExecStart=\"" + exe + "\" up --plain --config \"" + h.config.string() + "\"",
           "ExecReload=/bin/kill -HUP $MAINPID",
           "Restart=on-failure",
           "TimeoutStopSec=25",
           "NoNewPrivileges=yes",
           "Environment=\"ZELVANE_LOG=debug\"",
           "Environment=\"HTTPS_PROXY=http://alice:50%%off@proxy.test:3128\"",
           "Environment=\"NO_PROXY=localhost,.internal\"",
           "Environment=\"XDG_CONFIG_HOME=" + h.home.config_dir().string() + "\"",
           "WantedBy=default.target",
       }) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  // Built-in defaults the user never changed are not pinned in the unit.
  EXPECT_EQ(unit.find("ZELVANE_FE_URL"), std::string::npos) << unit;

  // systemd's verifier, in user mode, with a runtime folder of the test's own.
  const auto runtime = h.home.root() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  auto options = h.home.options();
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  const auto verified = test_support::run({"systemd-analyze", "--user", "verify", h.unit.string()}, options);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze warned about the unit";
}

TEST(Service, InstallKeepsTheEnvironmentTheUserRanWith) {
  Home h;
  // Values from .env.local count as well: the service sees what the user saw.
  h.home.write(".env.local", "ZELVANE_API_URL=http://127.0.0.1:9/api/v1\nMIRROR_HOST=127.0.0.1\n");
  const auto result = h.zelvane({"service", "install"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string unit = test_support::slurp(h.unit);
  EXPECT_NE(unit.find("\nEnvironment=\"ZELVANE_API_URL=http://127.0.0.1:9/api/v1\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"MIRROR_HOST=127.0.0.1\"\n"), std::string::npos) << unit;
}

TEST(Service, RefusalsLeaveTheUnitAsItWas) {
  Home h;
  ASSERT_EQ(h.zelvane({"service", "install"}).exit_code, 0);
  std::ofstream(h.unit) << "mine\n";

  auto result = h.zelvane({"service", "install"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "A unit exists at " + h.unit.string() + ": run `zelvane service install --force` to replace it\n");
  EXPECT_EQ(test_support::slurp(h.unit), "mine\n");

  // A bad file is refused before anything is written, even with --force.
  const auto bad = h.home.work() / "bad.toml";
  std::ofstream(bad) << "[[tunnel]]\ndomain = \"a.example\"\nport = 70000\n";
  result = h.zelvane({"service", "install", "--force", "-c", bad.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Invalid configuration: " + bad.string() + ":3:8: port must be 1..65535 (got 70000)\n");
  EXPECT_EQ(test_support::slurp(h.unit), "mine\n");

  // --force replaces it, and -c names the file the service reads.
  const auto other = h.home.work() / "other.toml";
  std::ofstream(other) << "[[tunnel]]\ndomain = \"a.example\"\nport = 7000\n";
  result = h.zelvane({"service", "install", "--force", "-c", "other.toml"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(test_support::slurp(h.unit).find("--config \"" + other.string() + "\""), std::string::npos);
}

TEST(Service, UninstallRemovesTheUnitAndItsEnablement) {
  Home h;
  ASSERT_EQ(h.zelvane({"service", "install"}).exit_code, 0);
  const auto wants = h.unit.parent_path() / "default.target.wants" / "zelvane.service";
  std::filesystem::create_directories(wants.parent_path());
  std::filesystem::create_symlink(h.unit, wants);  // as `systemctl --user enable` leaves it

  auto result = h.zelvane({"service", "uninstall"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Removed " + h.unit.string() +
                            "\n"
                            "If it is running, stop it and let systemd forget it:\n"
                            "  systemctl --user stop zelvane\n"
                            "  systemctl --user daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(h.unit)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(wants)));
  EXPECT_TRUE(std::filesystem::exists(h.config)) << "the file the user wrote stays";

  result = h.zelvane({"service", "uninstall"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "No unit at " + h.unit.string() + ": nothing to remove\n");
}
