// Test helpers: a temporary home that this process's per-user folders point
// into, and certificates/keys made with the openssl command-line tool.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "zelvane_core/env.hpp"

namespace mtls_test {

// Points HOME and XDG_CONFIG_HOME of this process at a fresh TempHome.
class CertHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelvane_core::env::set("HOME", home_.home().string());
    zelvane_core::env::set("XDG_CONFIG_HOME", home_.config_dir().string());
  }

  std::filesystem::path app_dir() const { return home_.app_dir(); }
  std::filesystem::path certs_dir() const { return home_.app_dir() / "certs"; }
  const std::filesystem::path& root() const { return home_.root(); }

  // Every regular file below the temporary root, relative to it, sorted.
  std::vector<std::string> files_below_root() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.root())) {
      if (!entry.is_directory()) out.push_back(std::filesystem::relative(entry.path(), home_.root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes `text` to `path`, creating its folders.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Runs the openssl tool in the temporary root and returns its stdout.
  std::string openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::RunOptions options;
    options.cwd = home_.root();
    const auto result = test_support::run(argv, options);
    EXPECT_EQ(result.exit_code, 0) << "openssl failed: " << result.err;
    return result.out;
  }

  // A self-signed P-256 certificate for CN=`name`: (PEM text, DER bytes).
  std::pair<std::string, std::vector<unsigned char>> make_certificate(const std::string& name) const {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
             "/CN=" + name, "-keyout", name + ".key", "-out", name + ".pem"});
    openssl({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
    const std::string der = test_support::slurp(home_.root() / (name + ".der"));
    return {test_support::slurp(home_.root() / (name + ".pem")), std::vector<unsigned char>(der.begin(), der.end())};
  }

  test_support::TempHome home_;
};

}  // namespace mtls_test
