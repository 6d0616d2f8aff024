// Process entry: one multi-threaded Asio runtime running the main task, and
// the orderly end after it (see ProcessEnd).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "zelvane_cli/process_exit.hpp"
#include "zelvane_cli/startup.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/term.hpp"

namespace {

// The one place where the main task's outcome becomes the process status: an
// Exit value carries its own (its message is printed already), every other
// error gets the last-resort report and status 1.
int exit_status_of(const zelvane_cli::error::Error& error) {
  if (const auto status = error.exit_status()) return *status;
  // The structural form quotes C0 controls already; visible() also covers C1
  // controls and stray bytes that a server's text may carry.
  std::fprintf(stderr, "Error: %s\n", zelvane_core::term::visible(error.debug()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  const std::vector<std::string> args(argv, argv + argc);
  // Whole lines reach pipes and files as they are printed, in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());

  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }

  int status = 0;
  zelvane_cli::ProcessEnd end(workers);
  asio::co_spawn(*io, zelvane::main(args),
                 [&](std::exception_ptr crashed, std::expected<void, zelvane_cli::error::Error> result) {
                   if (crashed) {
                     try {
                       std::rethrow_exception(crashed);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "zelvane: internal error: %s\n", e.what());
                     }
                     status = 101;
                   } else if (!result) {
                     status = exit_status_of(result.error());
                   }
                   // The command has ended: the work beside it is stopped now.
                   end.command_ended();
                 });

  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io, &end] { end.run(*io); });
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    io->stop();
    for (auto& thread : threads) thread.join();
    return 101;
  }
  end.wait(*io);
  for (auto& thread : threads) thread.join();
  // Work still on the pool holds the io_context: it ends first (stopped work
  // ends at once). Only work that cannot be stopped in time leaves the process
  // to end without running its destructors.
  if (!zelvane_core::async::wait_blocking_idle(zelvane_cli::k_blocking_grace)) zelvane_cli::exit_process(status);
  io.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
