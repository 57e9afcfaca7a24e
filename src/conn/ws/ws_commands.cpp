// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ws/ws_commands.hpp"

#include <map>

#include "command/raw_body.hpp"
#include "conn/ws/utf8_check.hpp"
#include "conn/ws/ws_connection.hpp"
#include "registry/command/soft_map_command_error.hpp"
#include "registry/soft_map_error.hpp"
#include "util/proxy/proxy_config.hpp"

namespace tolvarin::conn::ws {

namespace {

namespace asio = boost::asio;
using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using Headers = std::optional<std::map<std::string, std::string>>;

CommandResult failure(CommandError e) {
    return std::unexpected(CommandFailure(std::move(e)));
}

// The URL and the headers may carry tokens: only `id` is ever shown.
asio::awaitable<CommandResult> ws_start(std::shared_ptr<CommandCall> call, std::string id,
                                        std::string url, Headers headers, shell::Channel ch) {
    auto manager = call->state<WsManager>();
    auto slot = manager->connections->reserve(id);
    if (!slot) co_return failure(to_command_error(slot.error()));
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return failure(CommandError::invalid_parameter("url"));
    WsOpen request;
    request.id = id;
    request.ch = std::move(ch);
    request.registry = manager->connections;
    if (headers) request.headers.assign(headers->begin(), headers->end());
    auto resolving = util::proxy::resolve_app_proxy_async(call->app(), parsed->host);
    request.proxy = co_await std::move(resolving);
    request.url = std::move(*parsed);
    auto opening = WsConnection::open(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return failure(std::move(opened.error()));
    auto connection = *opened;
    if (auto filled = slot->fill(connection); !filled)
        co_return failure(to_command_error(filled.error()));
    connection->start();
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> ws_send(std::shared_ptr<CommandCall> call,
                                       const shell::RawBody* body) {
    auto id = command::header_str(body->headers, "ConnId");
    if (!id) co_return failure(std::move(id.error()));
    auto kind = command::header_str(body->headers, "MsgType");
    if (!kind) co_return failure(std::move(kind.error()));
    const bool text = *kind == "text";
    if (!text && *kind != "binary") co_return failure(CommandError::invalid_parameter("MsgType"));
    auto manager = call->state<WsManager>();
    auto connection = manager->connections->get(*id);
    if (!connection) co_return failure(to_command_error(connection.error()));
    const auto bytes = command::body_bytes(*body);
    if (text && !is_utf8(bytes.bytes()))
        co_return failure(CommandError::invalid_parameter("MsgType"));
    std::vector<std::byte> payload(bytes.bytes().begin(), bytes.bytes().end());
    if (!(*connection)->send(std::move(payload), text))
        co_return failure(
            to_command_error(registry::SoftMapError::not_found("ws connection", *id)));
    co_return shell::OrderedJson(nullptr);
}

asio::awaitable<CommandResult> ws_stop(std::shared_ptr<CommandCall> call, std::string id) {
    auto manager = call->state<WsManager>();
    auto removed = manager->connections->remove(id);
    if (!removed) co_return failure(to_command_error(removed.error()));
    auto stopping = (*removed)->stop();
    co_await std::move(stopping);
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    using command::value;
    r.add(command::task("ws_start", command::logged("tolvarin_desktop_lib::conn::ws"), &ws_start,
                        command::shown(value<std::string>("id")), value<std::string>("url"),
                        value<Headers>("headers"), command::channel("ch")));
    r.add(command::ordered(
        command::task("ws_send", command::failures_logged("tolvarin_desktop_lib::conn::ws"),
                      &ws_send, command::body({"ConnId", "MsgType"})),
        "ws_send", {command::header_key("ConnId")}));
    r.add(command::task("ws_stop", command::logged("tolvarin_desktop_lib::conn::ws"), &ws_stop,
                        command::shown(value<std::string>("id"))));
}

}  // namespace tolvarin::conn::ws
