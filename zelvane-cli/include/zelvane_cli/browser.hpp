// Opening a URL in the user's default browser: the command named by BROWSER,
// else the desktop's opener (xdg-open, or open on macOS), started without a
// shell with the URL as its one argument.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace zelvane_cli::browser {

// How long the launcher may run before it counts as having opened the page
// (a browser started directly by BROWSER keeps running until it is closed).
inline constexpr std::chrono::seconds k_launcher_grace{10};

// The program that opens URLs: $BROWSER when set and not empty, else the platform's opener.
std::string launcher_program();

// Runs the launcher with `url`; true when it exits with status 0, or is still
// running after `grace`. False when it cannot be started or fails. Its output
// is discarded.
boost::asio::awaitable<bool> open_url(std::string url, std::chrono::milliseconds grace = k_launcher_grace);

}  // namespace zelvane_cli::browser
