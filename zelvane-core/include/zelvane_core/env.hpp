// Process environment accessors. Every read and write of the environment goes
// through these so that they share one process-wide reader-writer lock.
#pragma once

#include <optional>
#include <string>

namespace zelvane_core::env {

// The value of `name`, or nothing when it is unset.
std::optional<std::string> get(const std::string& name);
// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> get_unicode(const std::string& name);
// Sets `name` to `value`, replacing any earlier value.
void set(const std::string& name, const std::string& value);
// Removes `name` from the environment.
void unset(const std::string& name);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(const std::string& text);

}  // namespace zelvane_core::env
