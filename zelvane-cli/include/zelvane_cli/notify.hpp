// Telling a service manager how `zelvane up` stands (sd_notify): READY=1,
// STATUS=, RELOADING=1, STOPPING=1 and the watchdog. Without NOTIFY_SOCKET,
// or in a build without libsystemd, every call does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane_cli::notify {

// True when a service manager listens (NOTIFY_SOCKET set, libsystemd built in).
bool enabled();

// Sends `state` ("READY=1", "STATUS=...", several separated by line feeds).
void send(std::string_view state);

void ready();
void reloading();  // RELOADING=1 with MONOTONIC_USEC, as the manager expects
void stopping();
void status(const std::string& summary);

// The watchdog period the manager asked for (WATCHDOG_USEC), if any.
std::optional<std::chrono::microseconds> watchdog_interval();

// Sends WATCHDOG=1 every half of the watchdog period while the executor runs.
void start_watchdog(boost::asio::any_io_executor executor);

}  // namespace zelvane_cli::notify
