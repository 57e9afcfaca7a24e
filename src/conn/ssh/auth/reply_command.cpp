// ssh_reply: hands the user's answer to the prompt that waits under its id.
#include "conn/ssh/auth/auth_method.hpp"
#include "conn/ssh/auth/prompt.hpp"
#include "conn/ssh_manager.hpp"
#include "lib/dispatcher.hpp"
#include "lib/strict_arg.hpp"

namespace tolvarin::conn::ssh::auth {
namespace {

boost::asio::awaitable<lib::CommandResult> ssh_reply_command(std::shared_ptr<lib::CommandCall> call) {
    auto manager = call->state<SshManager>();
    auto id = call->arg<std::string>("id");
    if (!id) co_return std::unexpected(lib::CommandFailure(std::move(id.error())));
    auto resp = lib::strict_arg<AuthResponse>(*call, "resp", &read_auth_response);
    if (!resp) co_return std::unexpected(lib::CommandFailure(std::move(resp.error())));
    // The answer may carry credentials: only the id is shown.
    call->show("id", *id);
    call->log_entry();
    auto delivered = deliver_reply(*manager->waiters, *id, std::move(*resp));
    if (!delivered) co_return std::unexpected(lib::CommandFailure(std::move(delivered.error())));
    co_return shell::OrderedJson(nullptr);
}

const lib::CommandBinder kBind([](lib::Dispatcher& d) { d.bind_task("ssh_reply", &ssh_reply_command); });

}  // namespace
}  // namespace tolvarin::conn::ssh::auth
