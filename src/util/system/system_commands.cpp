// machine_id, port_available and first_version.
#include <fmt/format.h>

#include "util/system/system_commands.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/system/machine_id.hpp"
#include "util/system/system_query.hpp"

namespace tolvarin::util::system {
namespace {

using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;

CommandResult machine_id_command(CommandCall& /*call*/) {
    const auto& id = machine_identifier();
    if (!id)
        return std::unexpected(
            CommandFailure(CommandError::internal_error(fmt::format("Error: {}", id.error()))));
    return shell::OrderedJson(*id);
}

boost::asio::awaitable<CommandResult> port_available_command(std::shared_ptr<CommandCall> /*call*/,
                                                             std::uint16_t port) {
    auto available = check_port_available(port);
    if (!available) co_return std::unexpected(CommandFailure(std::move(available.error())));
    co_return shell::OrderedJson(nullptr);
}

boost::asio::awaitable<CommandResult> first_version_command(std::shared_ptr<CommandCall> /*call*/) {
    auto search = [] { return find_first_version(log::log_directory()); };
    auto version = co_await runtime::run_blocking(std::move(search));
    if (!version)
        co_return std::unexpected(CommandFailure(CommandError::not_found("first version")));
    co_return shell::OrderedJson(std::move(*version));
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::at_once("machine_id",
                           command::failures_logged("tolvarin_desktop_lib::util::system"),
                           &machine_id_command));
    r.add(command::task("port_available", command::logged("tolvarin_desktop_lib::util::system"),
                        &port_available_command,
                        command::shown(command::value<std::uint16_t>("port"))));
    r.add(command::task("first_version", command::logged("tolvarin_desktop_lib::util::system"),
                        &first_version_command));
}
}  // namespace tolvarin::util::system
