// Dispatch of the parsed command line to the commands.
#include "zelvane_cli/dispatch.hpp"

namespace zelvane_cli {
namespace {
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

error::Error unavailable(const char* name) {
  return error::Error::other(std::string("The `") + name + "` command is not available in this build yet");
}
}  // namespace

boost::asio::awaitable<std::expected<void, error::Error>> dispatch(cli::Cli cli) {
  const char* name = std::visit(overloaded{
                                    [](const cli::Login&) { return "login"; },
                                    [](const cli::Logout&) { return "logout"; },
                                    [](const cli::Status&) { return "status"; },
                                    [](const cli::Update&) { return "update"; },
                                    [](const cli::Mirror&) { return "mirror"; },
                                },
                                cli.command);
  co_return std::unexpected(unavailable(name));
}

}  // namespace zelvane_cli
