// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/route/acquire.hpp"

#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "conn/ssh/auth/driver.hpp"
#include "conn/ssh/config/host_options.hpp"
#include "conn/ssh/engine/client_config.hpp"
#include "conn/ssh/route/hop.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/connect.hpp"

namespace tolvarin::conn::ssh {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh";
constexpr std::string_view kAuthTarget = "tolvarin_desktop_lib::conn::ssh::auth";
constexpr auto kTransportLimit = std::chrono::seconds(30);
constexpr auto kFirstByteLimit = std::chrono::seconds(15);
using Kind = RouteError::Kind;

// Reads the key file straight into the string that the caller wipes, so that no stream buffer
// keeps a copy of the key.
std::expected<std::string, std::string> read_key_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::unexpected(fmt::format("{}: cannot be read", path));
    const std::streamoff size = in.tellg();
    if (size < 0) return std::unexpected(fmt::format("{}: cannot be read", path));
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(text.data(), size)) {
        core::wipe_string(text);
        return std::unexpected(fmt::format("{}: cannot be read", path));
    }
    return text;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> split_address(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = addr.substr(0, colon);
    std::string_view port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return std::nullopt;  // IPv6 without brackets
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || host.empty())
        return std::nullopt;
    return std::pair<std::string, std::uint16_t>(std::string(host), port);
}

boost::asio::awaitable<std::expected<std::shared_ptr<SshConnection>, RouteError>> direct_connect(
    std::weak_ptr<SshConnection>* slot, std::string key, LoginParams login) {
    using R = std::expected<std::shared_ptr<SshConnection>, RouteError>;
    TLOG_INFO(kTarget, "start connect to ssh server: {}", key);
    auto algorithms = base_algorithms();
    preferred_algorithms(algorithms);
    auto address = split_address(*login.addr);
    if (!address)
        co_return std::unexpected(
            RouteError::make(Kind::Connect, "ssh connect: invalid socket address syntax"));
    const auto& [host, port] = *address;
    net::ConnectTarget target{host, port};
    auto connect_op = net::connect_nodelay(std::move(target));
    auto socket = co_await runtime::with_timeout(std::move(connect_op), kTransportLimit);
    if (!socket)
        co_return std::unexpected(RouteError::make(
            Kind::Connect, fmt::format("ssh connect: timeout after {}s", kTransportLimit.count())));
    if (!*socket)
        co_return std::unexpected(RouteError::caused(Kind::Connect, "ssh connect",
                                                     core::ErrorSource(socket->error().message())));
    const std::string lower = ascii_lower(host);
    auto options = co_await config::load_host_options(host);
    auto remote_forwards = std::make_shared<RemoteForwardTable>();
    auto handler = std::make_shared<ClientHandler>(lower, port, options, nullptr, remote_forwards);
    auto session = SshSession::over_fds(actor::Actor::make(key),
                                        net::into_fds(net::TransportStream(std::move(**socket))));
    auto hs_op = session->handshake(client_config(std::move(algorithms)), lower, port, *login.user,
                                    kFirstByteLimit);
    auto hs = co_await std::move(hs_op);
    if (!hs)
        co_return std::unexpected(
            RouteError::caused(Kind::Connect, "ssh connect", core::ErrorSource(hs.error().text)));
    auto key_op = session->server_key();
    auto server_key = co_await std::move(key_op);
    if (!server_key)
        co_return std::unexpected(RouteError::caused(Kind::Connect, "ssh connect",
                                                     core::ErrorSource(server_key.error())));
    auto verdict_op = handler->on_host_key(std::move(*server_key));
    if (co_await std::move(verdict_op) != HostKeyVerdict::Accept) {
        co_return std::unexpected(
            RouteError::make(Kind::Connect, "ssh connect: Unknown server key"));
    }
    route_forwarded_channels(session, handler);

    std::optional<boost::asio::awaitable<AuthAnswer>> request;
    if (login.keypath) {
        TLOG_INFO(kAuthTarget, "ssh connection `{}` auth with key path", key);
        auto text = read_key_file(std::string(login.keypath->view()));
        if (!text)
            co_return std::unexpected(
                RouteError::caused(Kind::KeyLoad, "ssh", core::ErrorSource(text.error())));
        auto decoded = auth::decode_private_key(*text, login.password);
        core::wipe_string(*text);
        if (!decoded)
            co_return std::unexpected(
                RouteError::caused(Kind::KeyLoad, "ssh", core::ErrorSource(decoded.error())));
        request = session->auth_key(*login.user, std::move(*decoded));
    } else if (login.keycontent) {
        TLOG_INFO(kAuthTarget, "ssh connection `{}` auth with key content", key);
        std::string text(login.keycontent->view());
        auto decoded = auth::decode_private_key(text, login.password);
        core::wipe_string(text);
        if (!decoded)
            co_return std::unexpected(
                RouteError::caused(Kind::KeyDecode, "ssh", core::ErrorSource(decoded.error())));
        request = session->auth_key(*login.user, std::move(*decoded));
    } else {
        TLOG_INFO(kAuthTarget, "ssh connection `{}` auth with password", key);
        if (!login.password) co_return std::unexpected(RouteError::missing_password());
        request = session->auth_password(*login.user, *login.password);
    }
    auto answer = co_await runtime::with_timeout(std::move(*request), login.auth_limit);
    if (!answer) {
        co_return std::unexpected(RouteError::make(
            Kind::AuthTimeout,
            fmt::format(
                "ssh connection `{}`: auth no reply in {}s", key,
                std::chrono::duration_cast<std::chrono::seconds>(login.auth_limit).count())));
    }
    if (answer->kind == AuthAnswer::Kind::Error) {
        co_return std::unexpected(
            RouteError::caused(Kind::Internal, "auth", core::ErrorSource(answer->error)));
    }
    if (answer->kind != AuthAnswer::Kind::Success) {
        co_return std::unexpected(
            RouteError::make(Kind::Rejected, fmt::format("ssh connection `{}`", key)));
    }
    TLOG_INFO(kTarget, "ssh to `{}` connect success", key);
    auto connection =
        std::make_shared<SshConnection>(key, nullptr, std::vector<std::shared_ptr<SshSession>>{},
                                        std::move(session), std::move(remote_forwards));
    *slot = connection;
    spawn_connection_watch(connection);
    co_return R(std::move(connection));
}

boost::asio::awaitable<std::expected<ParkedSession, RouteError>> acquire_session(
    std::shared_ptr<SshManager> manager, std::string id, LoginParams login) {
    using R = std::expected<ParkedSession, RouteError>;
    if (auto parked = manager->raw_channels.take(id); parked && *parked) {
        R out(std::move(**parked));
        co_return out;
    }
    if (!login.addr) co_return std::unexpected(RouteError::make(Kind::MissingLogin, "addr"));
    if (!login.user) co_return std::unexpected(RouteError::make(Kind::MissingLogin, "user"));
    const std::string key = fmt::format("{}@{}", *login.user, *login.addr);
    auto locking = manager->connections.lock_key(key);
    auto guard = co_await std::move(locking);
    if (auto live = guard.connection().lock()) {
        auto open = live->open_session();
        auto channel = co_await std::move(open);
        if (channel) {
            R out(ParkedSession{std::move(live), std::move(*channel)});
            co_return out;
        }
        TLOG_INFO(kTarget, "old connection {} open session failed, try new connection", key);
        live.reset();
        auto login_op = direct_connect(&guard.connection(), key, std::move(login));
        auto fresh = co_await std::move(login_op);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        {
            auto released = std::move(guard);
        }
        auto reopen = (*fresh)->open_session();
        auto again = co_await std::move(reopen);
        if (!again) co_return std::unexpected(std::move(again.error()));
        R out(ParkedSession{std::move(*fresh), std::move(*again)});
        co_return out;
    }
    auto login_op = direct_connect(&guard.connection(), key, std::move(login));
    auto fresh = co_await std::move(login_op);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto open = (*fresh)->open_session();
    auto channel = co_await std::move(open);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    R out(ParkedSession{std::move(*fresh), std::move(*channel)});
    co_return out;
}

}  // namespace tolvarin::conn::ssh
