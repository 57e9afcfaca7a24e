// machine_id, port_available and first_version.
#include <fmt/format.h>

#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"
#include "util/log.hpp"
#include "util/machine_id.hpp"
#include "util/system_query.hpp"

namespace tolvarin::util::system {
namespace {

using lib::CommandError;
using lib::CommandFailure;
using lib::CommandResult;

CommandResult machine_id_command(lib::CommandCall&) {
    const auto& id = machine_identifier();
    if (!id) return std::unexpected(CommandFailure(CommandError::internal_error(fmt::format("Error: {}", id.error()))));
    return shell::OrderedJson(*id);
}

boost::asio::awaitable<CommandResult> port_available_command(std::shared_ptr<lib::CommandCall> call) {
    auto port = call->arg<std::uint16_t>("port");
    if (!port) co_return std::unexpected(CommandFailure(std::move(port.error())));
    call->show("port", *port);
    call->log_entry();
    auto available = check_port_available(*port);
    if (!available) co_return std::unexpected(CommandFailure(std::move(available.error())));
    co_return shell::OrderedJson(nullptr);
}

boost::asio::awaitable<CommandResult> first_version_command(std::shared_ptr<lib::CommandCall> call) {
    call->log_entry();
    auto search = [] { return find_first_version(log::log_directory()); };
    auto version = co_await runtime::run_blocking(std::move(search));
    if (!version) co_return std::unexpected(CommandFailure(CommandError::not_found("first version")));
    co_return shell::OrderedJson(std::move(*version));
}

const lib::CommandBinder kBind([](lib::Dispatcher& d) {
    d.bind_at_once("machine_id", &machine_id_command);
    d.bind_task("port_available", &port_available_command);
    d.bind_task("first_version", &first_version_command);
});

}  // namespace
}  // namespace tolvarin::util::system
