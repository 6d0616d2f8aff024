// The plain event lines of `zelvane up`.
#include "zelvane_cli/commands/up_output.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cstdio>

#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::up {

std::string rfc3339(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, millis);
}

void Output::watch(std::shared_ptr<tunnel::TunnelSupervisor>, std::shared_ptr<dravik_lib::client::Stats>) {}
void Output::unwatch(const std::shared_ptr<tunnel::TunnelSupervisor>&) {}
void Output::close() {}

void PlainOutput::connected(const tunnel::Target& target, std::uint16_t public_port, bool) {
  const std::string port = public_port ? fmt::format(" (public port {})", public_port) : std::string();
  print(fmt::format("{} connected{}", zelvane_core::term::visible(target.name), port));
}

void PlainOutput::down(const tunnel::Target& target, const std::string& reason, std::chrono::milliseconds delay) {
  print(fmt::format("{} down ({}); reconnecting in {:.1f} s", zelvane_core::term::visible(target.name),
                    zelvane_core::term::visible(reason), static_cast<double>(delay.count()) / 1000.0));
}

void PlainOutput::stopped(const tunnel::Target& target, const std::string& reason) {
  print(fmt::format("{} stopped ({})", zelvane_core::term::visible(target.name), zelvane_core::term::visible(reason)));
}

void PlainOutput::message(const std::string& text) {
  print(text);
}

void PlainOutput::print(const std::string& text) {
  const std::string line = rfc3339(std::chrono::system_clock::now()) + " " + text + "\n";
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace zelvane_cli::commands::up
