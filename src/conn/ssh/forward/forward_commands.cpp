// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/forward/forward_commands.hpp"

#include "conn/ssh/forward/forward_rule_reader.hpp"
#include "conn/ssh/forward/forwarding.hpp"
#include "conn/ssh/route/connection.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::conn::ssh::forward {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandFailure;
using command::CommandResult;

CommandResult failure(command::CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

// `id` names both the connection ssh_connect parked and the forwarding made from it. The
// forwarding's name is claimed first, so a duplicate consumes no connection.
asio::awaitable<CommandResult> ssh_forward(std::shared_ptr<CommandCall> call, std::string id,
                                           ForwardRule rule) {
    auto manager = call->state<SshManager>();
    auto slot = manager->forwards->reserve(id);
    if (!slot) co_return failure(to_command_error(slot.error()));
    auto connection = manager->pending_connections.take(id);
    if (!connection) co_return failure(to_command_error(connection.error()));
    auto starting = Forwarding::start(id, std::move(*connection), std::move(rule));
    auto started = co_await std::move(starting);
    if (!started) co_return failure(to_command_error(started.error()));
    if (auto filled = slot->fill(std::move(*started)); !filled)
        co_return failure(to_command_error(filled.error()));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> ssh_forward_close(std::shared_ptr<CommandCall> call,
                                                 std::string id) {
    auto manager = call->state<SshManager>();
    auto removed = manager->forwards->remove(id);
    if (!removed) co_return failure(to_command_error(removed.error()));
    // The last reference stops it: listeners close, tunnels end, the connection is released.
    removed->reset();
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::value;
    r.add(command::task("ssh_forward", command::logged("tolvarin_desktop_lib::conn::forward"),
                        &ssh_forward, command::shown(value<std::string>("id")),
                        command::strict<ForwardRule>("spec", &read_forward_rule)));
    r.add(command::task("ssh_forward_close", command::logged("tolvarin_desktop_lib::conn::forward"),
                        &ssh_forward_close, command::shown(value<std::string>("id"))));
}

}  // namespace tolvarin::conn::ssh::forward
