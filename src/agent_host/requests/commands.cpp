/*
 * Lets the main window's page act on waiting agent-host requests. Each command is declared with
 * readers for its arguments and a function that fetches the registry from the application's state,
 * refuses a caller other than the main window, and passes the arguments to an AgentHostRoutes
 * method. Success answers JSON null and a registry error goes back as its text. No state is kept
 * here: rules such as claim before resolve are enforced by the registry.
 */
#include "agent_host/requests/commands.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "agent_host/requests/emit_main.hpp"
#include "agent_host/requests/routes.hpp"
#include "command/request_reader.hpp"

namespace tolvarin::agent_host {
namespace {

using command::CommandCall;
using command::CommandResult;
using command::PlainFailure;
using WindowPtr = std::shared_ptr<shell::Window>;

constexpr std::string_view kMainOnly = "agent host mutation requires main webview";

CommandResult plain(std::string text) {
    return std::unexpected(command::CommandFailure(PlainFailure{std::move(text)}));
}

// Only the main window may change the registry; the routes are looked up before the check, as
// every call resolves its state first.
std::shared_ptr<AgentHostRoutes> routes_for(const CommandCall& call) {
    return call.state<AgentHostRoutes>();
}
// A call without a window is refused like one from another window; the null test has to come
// before label() is read.
bool from_main(const WindowPtr& window) {
    return window && window->label() == kMainLabel;
}

CommandResult done(const std::expected<void, RoutesError>& r) {
    if (!r) return plain(r.error());
    return shell::OrderedJson(nullptr);
}

CommandResult claim_request(CommandCall& call, std::string request_id, std::string route_id,
                            WindowPtr window) {
    auto routes = routes_for(call);
    if (!from_main(window)) return plain(std::string(kMainOnly));
    return done(routes->claim(request_id, route_id));
}

CommandResult resolve(CommandCall& call, std::string request_id, std::string action_id,
                      std::uint64_t expected_version, WindowPtr window) {
    auto routes = routes_for(call);
    if (!from_main(window)) return plain(std::string(kMainOnly));
    return done(routes->resolve(request_id, action_id, expected_version));
}

CommandResult cancel(CommandCall& call, std::string request_id, std::string reason,
                     WindowPtr window) {
    auto routes = routes_for(call);
    if (!from_main(window)) return plain(std::string(kMainOnly));
    return done(routes->cancel_by_id(request_id, reason));
}

// Switching off returns the requests it cancelled. The list is dropped here because the registry
// has already answered their waiters.
CommandResult set_capture(CommandCall& call, bool enabled, WindowPtr window) {
    auto routes = routes_for(call);
    if (!from_main(window)) return plain(std::string(kMainOnly));
    (void)routes->set_approval_capture_enabled(enabled);
    return shell::OrderedJson(nullptr);
}

// "expectedVersion": a JSON integer 0..2^64-1 as written; 1.0, "1", -1 and null are refused.
command::reader::Read<std::uint64_t> read_u64(const core::StrictJson& value) {
    using Kind = core::StrictJson::Kind;
    if (value.kind() == Kind::Unsigned) return value.unsigned_value();
    // Takes a non-negative number held as the signed kind. The sign test comes before the cast,
    // which would otherwise wrap: 7 stays 7, while -1 would become 2^64-1.
    if (value.kind() == Kind::Integer && value.integer() >= 0) {
        return static_cast<std::uint64_t>(value.integer());
    }
    // A negative integer has the right type but lies out of range, so the text names the value,
    // such as -1; other kinds fall through to the type message.
    if (value.kind() == Kind::Integer) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected u64", value.integer()));
    }
    return std::unexpected(command::reader::invalid_type(value, "u64"));
}

}  // namespace

void declare_commands(command::Registry& r) {
    // Identifiers matched in memory and a reason text, answered with texts of their own: no
    // NUL rule.
    const auto text = [](std::string_view key) {
        return command::data(command::value<std::string>(key));
    };
    // The readers stand in the order of the function's parameters. requestId and routeId are both
    // strings, so swapping them would still compile and then compare the wrong ids.
    r.add(command::at_once("agent_host_claim_request",
                           command::unlogged("tolvarin_desktop_lib::agent_host"), &claim_request,
                           text("requestId"), text("routeId"), command::window()));
    r.add(command::at_once(
        "agent_host_resolve", command::unlogged("tolvarin_desktop_lib::agent_host"), &resolve,
        text("requestId"), text("actionId"),
        command::strict<std::uint64_t>("expectedVersion", &read_u64), command::window()));
    r.add(command::at_once("agent_host_cancel",
                           command::unlogged("tolvarin_desktop_lib::agent_host"), &cancel,
                           text("requestId"), text("reason"), command::window()));
    r.add(command::at_once("agent_host_set_approval_capture_enabled",
                           command::unlogged("tolvarin_desktop_lib::agent_host"), &set_capture,
                           command::value<bool>("enabled"), command::window()));
}

}  // namespace tolvarin::agent_host
