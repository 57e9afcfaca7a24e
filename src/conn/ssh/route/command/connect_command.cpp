// ssh_connect: reads the request, resolves the application proxy when the request names it, and
// answers the route's outcome (conn/ssh/route/connect.hpp). ssh_disconnect releases a parked
// entry.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/route/command/connect_command.hpp"

#include <fmt/format.h>

#include "conn/ssh/route/command/auth_reader.hpp"
#include "conn/ssh/route/command/route_command_error.hpp"
#include "conn/ssh/route/command/transport_reader.hpp"
#include "conn/ssh/route/connect.hpp"
#include "conn/ssh/route/connection.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "core/log.hpp"
#include "util/proxy/proxy_config.hpp"

namespace tolvarin::conn::ssh {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh";
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;

CommandResult fail(CommandCall& call, const RouteError& e) {
    call.mark_failure_logged();
    return std::unexpected(CommandFailure(to_command_error(e)));
}

// The route's choice shown in the entry record, and the failure of the test channel logged with
// what the record showed.
class CallTrace final : public ConnectTrace {
  public:
    explicit CallTrace(CommandCall& call) : call_(call) {}
    void chosen(const RouteChoice& choice) override {
        call_.show("id", choice.id);
        call_.show("dest", choice.dest);
        call_.show("forward", choice.forward);
        call_.show("reuse", choice.reuse);
        call_.show("route", choice.route);
        call_.log_entry();
    }
    void session_failed(const RouteError& error) override {
        TLOG_ERROR(kTarget, "{} failed: {}{}", "ssh_connect", error.to_string(), call_.shown());
        call_.mark_failure_logged();
    }

  private:
    CommandCall& call_;
};

boost::asio::awaitable<CommandResult> ssh_connect_command(
    std::shared_ptr<CommandCall> call, std::string host, std::optional<std::uint16_t> port,
    std::string user, std::optional<auth::AuthMethod> method,
    std::optional<transport::TransportConfig> transport, std::optional<bool> reuse,
    std::optional<bool> forward, shell::Channel channel) {
    auto manager = call->state<SshManager>();
    ConnectRequest r;
    r.host = std::move(host);
    r.port = port.value_or(22);
    r.user = std::move(user);
    r.auth = std::move(method);
    r.transport = std::move(transport);
    r.reuse = reuse.value_or(true);
    r.forward = forward.value_or(false);
    r.channel = std::move(channel);
    if (auto invalid = validate_connect(r)) {
        TLOG_ERROR(kTarget, "ssh_connect rejected: {}", invalid->to_string());
        co_return fail(*call, std::move(*invalid));
    }
    if (r.transport && std::holds_alternative<transport::config::AppProxy>(*r.transport)) {
        auto resolving = util::proxy::resolve_app_proxy_async(call->app(), r.host);
        r.app_proxy = co_await std::move(resolving);
    }
    CallTrace trace(*call);
    auto op = connect_route(std::move(r), *manager, &trace);
    auto result = co_await std::move(op);
    if (!result) co_return fail(*call, std::move(result.error()));
    co_return shell::OrderedJson(*result);
}

boost::asio::awaitable<CommandResult> ssh_disconnect_command(std::shared_ptr<CommandCall> call,
                                                             std::string id) {
    auto manager = call->state<SshManager>();
    if (auto parked = manager->raw_channels.take(id)) {
        auto session = std::move(*parked);
        if (session && session->channel) {
            auto closing = session->channel->close();
            (void)co_await std::move(closing);
        }
        if (session) session->connection.reset();
        TLOG_INFO(kTarget, "ssh_disconnect `{}` released raw channel", id);
        session.reset();
        co_return shell::OrderedJson(nullptr);
    }
    if (auto pending = manager->pending_connections.take(id)) {
        pending->reset();
        TLOG_INFO(kTarget, "ssh_disconnect `{}` released pending connection", id);
        co_return shell::OrderedJson(nullptr);
    }
    // Nothing parked under the id: most often a terminal took the connection and has ended
    // since, so there is nothing left to release.
    auto gone = CommandError::not_found(fmt::format("ssh connection `{}`", id));
    call->log_routine_failure(gone);
    co_return std::unexpected(CommandFailure(std::move(gone)));
}

}  // namespace

void declare_connect_commands(command::Registry& r) {
    using command::value;
    // Shows the destination and the route it chose itself, before it connects.
    r.add(command::task("ssh_connect", command::logged_by_body(kTarget), &ssh_connect_command,
                        value<std::string>("host"), value<std::optional<std::uint16_t>>("port"),
                        value<std::string>("user"),
                        command::strict_optional<auth::AuthMethod>("auth", &auth::read_auth_method),
                        command::strict_optional<transport::TransportConfig>(
                            "transport", &transport::read_transport_config),
                        value<std::optional<bool>>("reuse"), value<std::optional<bool>>("forward"),
                        command::channel("ch")));
    r.add(command::task("ssh_disconnect", command::logged(kTarget), &ssh_disconnect_command,
                        command::shown(value<std::string>("id"))));
}
}  // namespace tolvarin::conn::ssh
