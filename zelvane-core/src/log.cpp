// ZELVANE_LOG-controlled diagnostics on standard error.
#include "zelvane_core/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "zelvane_core/env.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_core::log {
namespace {
// -1 means that the environment has not been read yet; parse_level() yields only 0 to 5.
std::atomic<int> g_level{-1};

// enabled() compares these numbers with the Level enumerators cast to int, so the two must stay in
// step. Matching is exact: `DEBUG` gives 0, like any unknown word.
int parse_level(const std::string& text) {
  if (text == "error") return 1;
  if (text == "warn") return 2;
  if (text == "info") return 3;
  if (text == "debug") return 4;
  if (text == "trace") return 5;
  return 0;
}

// The first call reads the environment; later ones reuse the stored level until reload_from_env()
// runs again. Relaxed order is enough, as no other data is published through the level.
int current_level() {
  int level = g_level.load(std::memory_order_relaxed);
  if (level < 0) {
    reload_from_env();
    level = g_level.load(std::memory_order_relaxed);
  }
  return level;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}
}  // namespace

void reload_from_env() {
  g_level.store(parse_level(env::get("ZELVANE_LOG").value_or("")), std::memory_order_relaxed);
}

bool enabled(Level level) {
  return static_cast<int>(level) <= current_level();
}

void event(Level level, std::string_view target, std::string_view label, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  // The time is floored to whole seconds because `%S` would otherwise print a fraction too.
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {:5} {} {}: {}",
                                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                                 level_name(level), target, label, message);
  // Field values may be a server's text (a tunnel error): controls made visible.
  for (const auto& [name, value] : fields) line += fmt::format(" {}={}", name, term::visible(value));
  line += '\n';
  // The line is complete before the lock is taken, so threads wait only for the write itself and
  // their lines do not mix.
  static std::mutex write_lock;
  std::lock_guard guard(write_lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zelvane_core::log
