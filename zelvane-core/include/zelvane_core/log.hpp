// Diagnostic events with levels, a target and a source label. Nothing is
// written unless ZELVANE_LOG names a level (error, warn, info, debug, trace);
// events at or above it then go to standard error. Never pass secrets here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zelvane_core::log {

enum class Level { error = 1, warn, info, debug, trace };

using Field = std::pair<std::string_view, std::string>;

// True when events of `level` are written.
bool enabled(Level level);
// Writes one event: time, level, target, label, message and fields.
void event(Level level, std::string_view target, std::string_view label, std::string_view message,
           std::initializer_list<Field> fields = {});
// Re-reads ZELVANE_LOG (start-up calls this once the environment is final).
void reload_from_env();

}  // namespace zelvane_core::log
