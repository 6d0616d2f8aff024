// Process environment accessors. Every read and write of the environment goes
// through these so that they share one process-wide reader-writer lock.
#pragma once

#include <optional>
#include <stop_token>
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
// The value `name` had when the process started, before set or unset changed
// it: what the user's shell exported, never a value from a .env file.
std::optional<std::string> inherited(const std::string& name);

// Start-up writes the environment while other tasks may already run. Foreign
// code reads it with getenv, outside our lock (libcurl and the libraries it
// loads, for instance), so a task that calls such code during start-up first
// waits until start-up has declared the environment final.
void mark_final();
// Blocks the calling thread until mark_final has been called (true), or until
// a stop is requested on `stop` (false).
bool wait_final(std::stop_token stop = {});

}  // namespace zelvane_core::env
