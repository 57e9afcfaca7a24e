// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/route/hop.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "conn/ssh/auth/driver.hpp"
#include "conn/ssh/auth/hop_prompter.hpp"
#include "conn/ssh/config/host_options.hpp"
#include "conn/ssh/engine/client_config.hpp"
#include "conn/ssh/route/connection.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/connect.hpp"

namespace tolvarin::conn::ssh {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh";
using Kind = RouteError::Kind;
using TransportResult = std::expected<std::shared_ptr<SshSession>, RouteError>;

boost::asio::awaitable<TransportResult> open_transport(const HopRequest& req, std::string host) {
    if (req.previous) {
        SshSession::Tunnel tunnel{req.previous, host, req.port};
        auto opened = co_await SshSession::over_tunnel(std::move(tunnel));
        if (!opened)
            co_return std::unexpected(RouteError::caused(Kind::Connect, "open tunnel",
                                                         core::ErrorSource(opened.error())));
        co_return std::move(*opened);
    }
    auto actor = actor::Actor::make(hop_address(req.user, req.host, req.port));
    if (!req.proxy) {
        net::ConnectTarget target{host, req.port};
        auto socket = co_await net::connect_nodelay(std::move(target));
        if (!socket) {
            const auto& ec = socket.error();
            co_return std::unexpected(
                io_error_by_kind(ec.value(), fmt::format("ssh connect: {}", ec.message())));
        }
        auto fds = net::into_fds(net::TransportStream(std::move(*socket)));
        co_return SshSession::over_fds(std::move(actor), std::move(fds));
    }
    if (auto* command = std::get_if<CommandProxy>(req.proxy.get())) {
        auto checked = config::check_proxy_command_values(host, req.user, req.requested_host);
        if (!checked)
            co_return std::unexpected(RouteError::make(Kind::ProxyCommand, checked.error()));
        auto text = config::expand_proxy_command(command->command, host, req.port, req.user,
                                                 req.requested_host);
        auto spawned = transport::spawn_proxy_command(text);
        if (!spawned)
            co_return std::unexpected(
                RouteError::make(Kind::ProxyCommand, spawned.error().to_string()));
        *req.proxy_child = std::move(spawned->child);
        co_return SshSession::over_fds(std::move(actor), std::move(spawned->stream));
    }
    const auto& proxy = std::get<net::proxy::ResolvedProxy>(*req.proxy);
    bool fallback_flag = false;
    net::ConnectTarget target{host, req.port};
    auto connected = co_await net::tcp_connect(&proxy, std::move(target), fallback_flag,
                                               req.allow_direct_fallback);
    if (!connected) co_return std::unexpected(RouteError::proxy_route(connected.error()));
    auto fds = net::into_fds(std::move(connected->stream));
    co_return SshSession::over_fds(std::move(actor), std::move(fds));
}

RouteError wrap(const HopRequest& req, const std::string& address, RouteError inner) {
    if (req.is_target || inner.is_cancelled()) return inner;
    return RouteError::hop(req.index, address, std::move(inner));
}

boost::asio::awaitable<void> disconnect_after_auth_failure(std::shared_ptr<SshSession> session,
                                                           std::size_t index) {
    auto op = graceful_disconnect(session);
    auto done = co_await runtime::with_timeout(std::move(op), std::chrono::seconds(5));
    if (!done) {
        TLOG_WARN(kTarget, "ssh_connect hop `{}` disconnect timeout, skip graceful", index);
    } else if (!*done) {
        TLOG_ERROR(kTarget, "ssh_connect hop `{}` disconnect failed: {}", index, done->error());
    }
}

boost::asio::awaitable<void> route_one(std::shared_ptr<ClientHandler> handler,
                                       SshSession::Forwarded f) {
    std::unique_ptr<ForwardedChannelHandle> handle =
        std::make_unique<ForwardedSshChannel>(std::move(f.channel));
    auto routing = handler->on_forwarded_channel(std::move(handle), std::move(f.connected_address),
                                                 f.connected_port, std::move(f.originator_address),
                                                 f.originator_port);
    co_await std::move(routing);
}

}  // namespace

void route_forwarded_channels(const std::shared_ptr<SshSession>& session,
                              std::shared_ptr<ClientHandler> handler) {
    session->on_forwarded([handler = std::move(handler)](SshSession::Forwarded f) {
        runtime::spawn(route_one(handler, std::move(f)));
    });
}

std::string hop_address(std::string_view user, std::string_view host, std::uint16_t port) {
    return fmt::format("{}@{}:{}", user, host, port);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

RouteError io_error_by_kind(int e, std::string message) {
    switch (e) {
        case EHOSTUNREACH:
        case ENETUNREACH:
            return RouteError::make(Kind::ConnectUnreachable, std::move(message));
        case ETIMEDOUT:
            return RouteError::make(Kind::ConnectTimeout, std::move(message));
        case ECONNREFUSED:
            return RouteError::make(Kind::ConnectRefused, std::move(message));
        default:
            return RouteError::make(Kind::Connect, std::move(message));
    }
}

boost::asio::awaitable<std::expected<HopResult, RouteError>> connect_hop(HopRequest req) {
    const std::string address = hop_address(req.user, req.host, req.port);
    auth::PromptContext prompt = req.prompt;
    if (!req.is_target) {
        prompt.id = auth::jump_hop_prompt_id(req.prompt.id, req.index);
        prompt.cancelled = std::make_shared<std::atomic<bool>>(false);
    }
    auto options = co_await config::load_host_options(req.host);
    auto algorithms = base_algorithms(options.host_key_algorithms);
    preferred_algorithms(algorithms);
    const std::string host = ascii_lower(req.host);
    auto remote_forwards = std::make_shared<RemoteForwardTable>();
    auto prompter = key::make_hop_prompter(prompt);
    auto handler =
        std::make_shared<ClientHandler>(host, req.port, options, prompter, remote_forwards);
    auto config = client_config(std::move(algorithms));

    // Transport, within its limit.
    auto transport_op = open_transport(req, host);
    auto opened = co_await runtime::with_timeout(std::move(transport_op), req.transport_limit);
    if (!opened) {
        co_return std::unexpected(wrap(
            req, address,
            RouteError::make(
                Kind::ConnectTimeout,
                fmt::format("ssh connect: timeout after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(req.transport_limit)
                                .count()))));
    }
    if (!*opened) {
        auto error = wrap(req, address, std::move(opened->error()));
        TLOG_ERROR(kTarget, "ssh_connect hop `{}` transport failed to `{}`: {}", req.index, address,
                   error.to_string());
        co_return std::unexpected(std::move(error));
    }
    auto session = std::move(**opened);

    // Key exchange, then the host key.
    auto hs_op = session->handshake(config, host, req.port, req.user, req.first_byte_limit);
    auto hs = co_await std::move(hs_op);
    std::optional<RouteError> failure;
    if (!hs) {
        const auto& f = hs.error();
        if (prompt.cancelled->load()) {
            failure = RouteError::cancelled();
        } else if (f.kind == HandshakeFailure::Kind::Io) {
            failure = io_error_by_kind(f.errno_value, fmt::format("ssh connect: {}", f.text));
        } else if (f.kind == HandshakeFailure::Kind::Timeout) {
            failure = RouteError::make(Kind::ConnectTimeout,
                                       fmt::format("ssh connect: handshake timed out: {}", f.text));
        } else {
            failure = RouteError::make(Kind::Connect, fmt::format("ssh connect: {}", f.text));
        }
    } else {
        auto key_op = session->server_key();
        auto key = co_await std::move(key_op);
        if (!key) {
            failure =
                RouteError::caused(Kind::Connect, "ssh connect", core::ErrorSource(key.error()));
        } else {
            auto verdict_op = handler->on_host_key(std::move(*key));
            auto verdict = co_await std::move(verdict_op);
            if (verdict != HostKeyVerdict::Accept) {
                if (prompt.cancelled->load()) {
                    failure = RouteError::cancelled();
                } else {
                    failure = RouteError::make(
                        Kind::Connect,
                        std::string(verdict == HostKeyVerdict::Reject
                                        ? "ssh connect: Unknown server key"
                                        : "ssh connect: host key verification failed"));
                }
            }
        }
    }
    if (failure) {
        auto error = wrap(req, address, std::move(*failure));
        TLOG_ERROR(kTarget, "ssh_connect hop `{}` handshake with `{}` failed: {}", req.index,
                   address, error.to_string());
        co_return std::unexpected(std::move(error));
    }
    TLOG_INFO(kTarget, "ssh_connect hop `{}` transport established to `{}`", req.index, address);
    route_forwarded_channels(session, handler);

    auth::AuthContext ctx{session, prompt, req.user, req.label, handler, req.auth_step_limit};
    auto auth_op = auth::authenticate_hop(std::move(req.auth), std::move(ctx));
    auto authed = co_await std::move(auth_op);
    if (!authed) {
        auto d = disconnect_after_auth_failure(session, req.index);
        co_await std::move(d);
        co_return std::unexpected(wrap(req, address, RouteError::hop_auth(authed.error())));
    }
    TLOG_INFO(kTarget, "ssh_connect hop `{}` authenticated to `{}`", req.index, address);
    co_return HopResult{std::move(session), std::move(remote_forwards), std::move(handler)};
}

}  // namespace tolvarin::conn::ssh
