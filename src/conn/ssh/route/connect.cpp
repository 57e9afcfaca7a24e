// The connect operation behind ssh_connect: the request's checks, the route it takes, reuse of
// a live connection when allowed or a connection over every hop in order, and the parking of
// the connection (with a test channel, or without one for a forwarding) under a new identifier.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/route/connect.hpp"

#include <array>

#include <fmt/format.h>

#include "conn/ssh/route/connection.hpp"
#include "conn/ssh/route/hop.hpp"
#include "core/log.hpp"
#include "net/connect.hpp"
#include "net/proxy/proxy_system.hpp"
#include "platform/random.hpp"

namespace tolvarin::conn::ssh {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh";

bool is_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool has_control(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

RouteError invalid_request(std::string text) {
    return RouteError::make(RouteError::Kind::InvalidRequest, std::move(text));
}

}  // namespace

std::string new_connection_id() {
    std::array<std::uint8_t, 16> b{};
    platform::secure_random(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

std::optional<RouteError> validate_connect(const ConnectRequest& r) {
    using namespace transport::config;
    if (trim(r.host).empty()) return invalid_request("host must not be empty");
    if (trim(r.user).empty()) return invalid_request("user must not be empty");
    if (has_control(r.host)) return invalid_request("host must not contain control characters");
    if (!r.transport) return std::nullopt;
    if (auto* h = std::get_if<HttpProxy>(&*r.transport)) {
        auto v =
            net::proxy::validate_proxy_addr(h->endpoint.host, h->endpoint.port, h->endpoint.user);
        if (!v) return invalid_request(v.error().reason);
    } else if (auto* s = std::get_if<Socks5Proxy>(&*r.transport)) {
        auto v =
            net::proxy::validate_proxy_addr(s->endpoint.host, s->endpoint.port, s->endpoint.user);
        if (!v) return invalid_request(v.error().reason);
    } else if (auto* c = std::get_if<ProxyCommand>(&*r.transport)) {
        if (trim(c->command).empty()) return invalid_request("proxy command must not be empty");
    } else if (auto* j = std::get_if<ProxyJump>(&*r.transport)) {
        if (j->jumps.empty()) return invalid_request("ProxyJump jumps must not be empty");
        if (j->jumps.size() > kMaxJumpHops) {
            return invalid_request(fmt::format("ProxyJump hops must not exceed {}", kMaxJumpHops));
        }
        for (const auto& hop : j->jumps) {
            if (trim(hop.host).empty()) return invalid_request("host must not be empty");
            if (has_control(hop.host))
                return invalid_request("host must not contain control characters");
            if (has_control(hop.user)) {
                return invalid_request("ProxyJump user must not contain control characters");
            }
            if (trim(hop.user).empty()) return invalid_request("ProxyJump user must not be empty");
            if (hop.port == 0) return invalid_request("ProxyJump port must not be 0");
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, RouteError>> connect_route(ConnectRequest r,
                                                                             SshManager& manager,
                                                                             ConnectTrace* trace) {
    using R = std::expected<std::string, RouteError>;
    using namespace transport::config;
    const std::string id = new_connection_id();
    const std::string dest = fmt::format("{}@{}:{}", r.user, r.host, r.port);

    // The route's endpoint.
    std::shared_ptr<const RouteProxy> endpoint;
    bool allow_direct_fallback = false;
    std::optional<std::string> route_text;
    if (r.transport) {
        if (auto* h = std::get_if<HttpProxy>(&*r.transport)) {
            endpoint = std::make_shared<RouteProxy>(
                net::proxy::ResolvedProxy::http(false, h->endpoint.port, h->endpoint.user,
                                                h->endpoint.password, h->endpoint.host, false));
        } else if (auto* s = std::get_if<Socks5Proxy>(&*r.transport)) {
            endpoint = std::make_shared<RouteProxy>(
                net::proxy::ResolvedProxy::socks5(true, s->endpoint.port, s->endpoint.user,
                                                  s->endpoint.password, s->endpoint.host, false));
        } else if (auto* c = std::get_if<ProxyCommand>(&*r.transport)) {
            endpoint = std::make_shared<RouteProxy>(CommandProxy{c->command});
        } else if (std::holds_alternative<AppProxy>(*r.transport) && r.app_proxy) {
            allow_direct_fallback = true;
            endpoint = std::make_shared<RouteProxy>(std::move(*r.app_proxy));
        } else if (std::holds_alternative<SystemProxy>(*r.transport)) {
            if (auto resolved = net::proxy::resolve_system_proxy(r.host)) {
                allow_direct_fallback = true;
                endpoint = std::make_shared<RouteProxy>(std::move(*resolved));
            }
        }
        if (auto* j = std::get_if<ProxyJump>(&*r.transport)) {
            std::string text = "jump:";
            for (std::size_t i = 0; i < j->jumps.size(); ++i) {
                if (i) text += ",";
                text += hop_address(j->jumps[i].user, j->jumps[i].host, j->jumps[i].port);
            }
            route_text = std::move(text);
        }
    }
    if (endpoint) {
        if (auto* p = std::get_if<net::proxy::ResolvedProxy>(endpoint.get())) {
            route_text = net::proxy_route_key(*p);
        } else {
            route_text = net::proxy_command_route_key(std::get<CommandProxy>(*endpoint).command);
        }
    }
    if (trace) {
        trace->chosen(RouteChoice{id, dest, r.forward, r.reuse,
                                  route_text ? *route_text : std::string("direct")});
    }
    const std::string reuse_key = route_text ? fmt::format("{}|{}", dest, *route_text) : dest;

    if (r.reuse) {
        auto lookup = manager.connections.live_connection(reuse_key);
        auto live = co_await std::move(lookup);
        if (live) {
            if (r.forward) {
                auto inserted = manager.pending_connections.insert(id, live);
                if (!inserted) co_return std::unexpected(RouteError::registry(inserted.error()));
                TLOG_INFO(kTarget, "ssh_connect `{}` reused `{}` (forward, no test channel)", id,
                          dest);
                co_return R(id);
            }
            auto open = live->open_session();
            auto channel = co_await std::move(open);
            if (channel) {
                auto parked =
                    std::make_shared<ParkedSession>(ParkedSession{live, std::move(*channel)});
                auto inserted = manager.raw_channels.insert(id, std::move(parked));
                if (!inserted) co_return std::unexpected(RouteError::registry(inserted.error()));
                TLOG_INFO(kTarget, "ssh_connect `{}` reused connection `{}`", id, dest);
                co_return R(id);
            }
            TLOG_INFO(kTarget, "ssh_connect `{}` reuse failed: {}, creating new connection", dest,
                      channel.error().to_string());
            live.reset();
        }
    }

    // The route: jump hops, then the target.
    std::vector<HopRequest> route;
    auth::PromptContext prompt{id, r.channel, manager.waiters};
    if (r.transport) {
        if (auto* j = std::get_if<ProxyJump>(&*r.transport)) {
            for (auto& jump : j->jumps) {
                HopRequest h;
                h.auth = std::move(jump.auth);
                h.host = jump.host;
                h.port = jump.port;
                h.user = jump.user;
                h.label = jump.label;
                h.is_target = false;
                route.push_back(std::move(h));
            }
        }
    }
    {
        HopRequest t;
        t.auth = std::move(r.auth);
        t.host = r.host;
        t.port = r.port;
        t.user = r.user;
        t.is_target = true;
        route.push_back(std::move(t));
    }
    auto proxy_child = std::make_shared<std::unique_ptr<transport::ProxyCommandChild>>();
    std::vector<std::shared_ptr<SshSession>> jump_sessions;
    std::optional<HopResult> target;
    for (std::size_t i = 0; i < route.size(); ++i) {
        HopRequest h = std::move(route[i]);
        h.prompt = prompt;
        h.requested_host = r.host;
        h.index = i;
        h.proxy = endpoint;
        h.previous = jump_sessions.empty() ? nullptr : jump_sessions.back();
        h.allow_direct_fallback = allow_direct_fallback;
        h.proxy_child = proxy_child;
        h.transport_limit = r.transport_limit;
        h.first_byte_limit = r.first_byte_limit;
        h.auth_step_limit = r.auth_step_limit;
        const bool is_target = h.is_target;
        auto hop_op = connect_hop(std::move(h));
        auto result = co_await std::move(hop_op);
        if (!result) {
            if (!jump_sessions.empty()) {
                auto first = std::move(jump_sessions.front());
                jump_sessions.erase(jump_sessions.begin());
                spawn_graceful_disconnect(dest, std::move(first), nullptr);
            }
            proxy_child->reset();
            jump_sessions.clear();
            co_return std::unexpected(std::move(result.error()));
        }
        if (is_target) {
            target = std::move(*result);
        } else {
            jump_sessions.push_back(std::move(result->session));
        }
    }

    auto connection =
        std::make_shared<SshConnection>(dest, std::move(*proxy_child), std::move(jump_sessions),
                                        target->session, target->remote_forwards);
    target.reset();
    spawn_connection_watch(connection);
    std::shared_ptr<SshChannel> channel;
    if (!r.forward) {
        auto open = connection->open_session();
        auto opened = co_await std::move(open);
        if (!opened) {
            auto error = RouteError::caused(RouteError::Kind::ChannelOpen, "open session",
                                            core::ErrorSource(opened.error()));
            if (trace) trace->session_failed(error);
            co_return std::unexpected(std::move(error));
        }
        channel = std::move(*opened);
    }
    manager.connections.remember_connection(reuse_key, connection);
    if (channel) {
        auto parked =
            std::make_shared<ParkedSession>(ParkedSession{connection, std::move(channel)});
        auto inserted = manager.raw_channels.insert(id, std::move(parked));
        if (!inserted) co_return std::unexpected(RouteError::registry(inserted.error()));
    } else {
        auto inserted = manager.pending_connections.insert(id, connection);
        if (!inserted) co_return std::unexpected(RouteError::registry(inserted.error()));
    }
    TLOG_INFO(kTarget, "ssh_connect `{}` ready", id);
    co_return R(id);
}

}  // namespace tolvarin::conn::ssh
