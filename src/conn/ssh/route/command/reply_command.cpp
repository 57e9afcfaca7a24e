// ssh_reply: hands the user's answer to the prompt that waits under its id.
#include "conn/ssh/route/command/reply_command.hpp"
#include "conn/ssh/auth/prompt.hpp"
#include "conn/ssh/route/command/auth_command_error.hpp"
#include "conn/ssh/route/command/auth_reader.hpp"
#include "conn/ssh/route/ssh_manager.hpp"

namespace tolvarin::conn::ssh::auth {
namespace {

boost::asio::awaitable<command::CommandResult> ssh_reply_command(
    std::shared_ptr<command::CommandCall> call, std::string id, AuthResponse resp) {
    auto manager = call->state<SshManager>();
    // The answer may carry credentials: only the id is shown.
    auto delivered = deliver_reply(*manager->waiters, id, std::move(resp));
    if (!delivered)
        co_return std::unexpected(command::CommandFailure(to_command_error(delivered.error())));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_reply_command(command::Registry& r) {
    r.add(command::task("ssh_reply", command::logged("tolvarin_desktop_lib::conn::ssh"),
                        &ssh_reply_command, command::shown(command::value<std::string>("id")),
                        command::strict<AuthResponse>("resp", &read_auth_response)));
}
}  // namespace tolvarin::conn::ssh::auth
