// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/forward/forwarding.hpp"

#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/ssh/forward/socks5_server.hpp"
#include "conn/ssh/route/connection.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/command/connect_command_error.hpp"
#include "net/connect.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::conn {

namespace ssh::forward {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::forward";
// The server's answer to "tcpip-forward", as for a channel open.
constexpr auto kRemoteReplyLimit = std::chrono::seconds(10);
// A SOCKS5 client that does not finish its request in this time is dropped.
constexpr auto kSocksHandshakeLimit = std::chrono::seconds(10);
// "cancel-tcpip-forward" on stop; the connection may be on its way out.
constexpr auto kCancelLimit = std::chrono::seconds(5);
// How often a forwarding looks whether its connection ended.
constexpr auto kWatchPeriod = std::chrono::seconds(1);
// A forwarded connection's channel open, as every channel open of a connection.
constexpr auto kOpenLimit = std::chrono::seconds(10);
// Pause after a failed accept (descriptors exhausted), so the loop does not spin.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// A channel's receive window for forwarded connections. libssh's own (2 MiB, topped up once
// half of it was read) moves about one MiB per round trip, half of OpenSSH's rate at 50 ms;
// twice OpenSSH's keeps a bulk download on a distant server at least even with it. libssh
// grows a window beyond its own only with scripts/patches/libssh.
constexpr std::uint32_t kForwardReceiveWindow = 4 * 1024 * 1024;

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

struct ForwardState : std::enable_shared_from_this<ForwardState> {
    ForwardState(std::string name, std::shared_ptr<SshConnection> conn, ForwardRule what)
        : id(std::move(name)),
          rule(std::move(what)),
          strand(asio::make_strand(runtime::io())),
          connection(std::move(conn)) {}

    const std::string id;
    const ForwardRule rule;
    Strand strand;
    // Everything below on the strand only.
    std::shared_ptr<SshConnection> connection;
    std::optional<tcp::acceptor> acceptor;  // Dynamic
    // A Local forward's listener, which the connection's actor serves itself.
    std::shared_ptr<SshSession::DirectListener> direct;
    std::optional<ForwardQueue::Receiver> receiver;
    std::optional<ForwardKey> remote_key;
    // The channels of the forwarded connections, each bridged to its socket by the connection's
    // actor.
    std::unordered_set<SshChannel*> bridges;
    bool listening = true;
    bool stopped = false;

    // Closes the listener and ends every forwarded connection; the connection is kept.
    void shut() {
        listening = false;
        boost::system::error_code ignored;
        if (acceptor) acceptor->close(ignored);
        if (direct) {
            direct->close();
            direct.reset();  // the actor need not outlive the connection for it
        }
        receiver.reset();  // ends a waiting receive; queued channels are released
        if (remote_key && connection) connection->remote_forwards()->remove_forward(*remote_key);
        for (SshChannel* channel : bridges) channel->end_bridge();
    }
};

namespace {

void log_open_failure(const ForwardState& st, const std::string& host, std::uint16_t port,
                      const RouteError& error) {
    TLOG_WARN(kTarget, "ssh forward `{}` open {}:{} failed: {}", st.id, host, port,
              error.to_string());
}

asio::awaitable<void> cancel_remote(std::shared_ptr<SshConnection> connection, std::string host,
                                    std::uint16_t port) {
    if (auto target = connection->target()) {
        auto cancel = target->cancel_forward(std::move(host), port);
        auto done = co_await runtime::with_timeout(std::move(cancel), kCancelLimit);
        if (done && !*done) TLOG_DEBUG(kTarget, "cancel remote forward: {}", done->error());
    }
    // Released last: the cancel goes out before a disconnect can.
}

void stop_on_strand(const std::shared_ptr<ForwardState>& st) {
    if (st->stopped) return;
    st->stopped = true;
    st->shut();
    auto connection = std::move(st->connection);
    if (st->remote_key && connection) {
        runtime::spawn(
            cancel_remote(std::move(connection), st->rule.bind_host, st->remote_key->port));
    }
}

// The socket's descriptor, taken from asio for a connection's actor to read and write itself.
platform::OwnedFd take_stream(tcp::socket& socket) {
    boost::system::error_code ec;
    // Small writes (a prompt, a keystroke) go out at once, as OpenSSH's forwards send them.
    socket.set_option(tcp::no_delay(true), ec);
    const auto fd = socket.release(ec);
    return platform::OwnedFd(ec ? -1 : fd);
}

// Hands the socket to the channel's actor, which moves the bytes both ways until the
// forwarded connection ends; `early` (what the client sent before the channel stood) goes
// first. A socket that is not connected any more is dropped with the channel.
asio::awaitable<void> serve(std::shared_ptr<ForwardState> st, std::shared_ptr<SshChannel> channel,
                            tcp::socket socket, std::string early) {
    if (st->stopped || !st->listening) co_return;
    auto stream = take_stream(socket);
    if (!stream) co_return;
    channel->raise_receive_window(kForwardReceiveWindow);
    st->bridges.insert(channel.get());
    auto bridging = channel->bridge(std::move(stream), std::move(early));
    co_await std::move(bridging);
    st->bridges.erase(channel.get());
}

// A connection accepted by a Dynamic listener.
asio::awaitable<void> serve_accepted(std::shared_ptr<ForwardState> st, tcp::socket socket) {
    auto handshake = socks5::socks5_handshake(socket);
    auto done = co_await runtime::with_timeout(std::move(handshake), kSocksHandshakeLimit);
    if (!done) {
        TLOG_DEBUG(kTarget, "ssh forward `{}` socks5 client timed out", st->id);
        co_return;
    }
    if (!*done) {
        TLOG_DEBUG(kTarget, "ssh forward `{}` socks5: {}", st->id, done->error());
        co_return;
    }
    std::string host = std::move((*done)->host);
    const std::uint16_t port = (*done)->port;
    std::string early((*done)->early_data.begin(), (*done)->early_data.end());
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string originator = ec ? std::string("127.0.0.1") : peer.address().to_string();
    const std::uint16_t originator_port = ec ? 0 : peer.port();
    auto connection = st->connection;
    if (!connection || st->stopped) co_return;
    auto opening = connection->open_direct_tcpip(host, port, originator, originator_port);
    auto opened = co_await std::move(opening);
    connection.reset();
    if (!opened) {
        log_open_failure(*st, host, port, opened.error().error);
        const auto& e = opened.error();
        (void)co_await socks5::send_reply(
            socket, socks5::reply_for_open_failure(e.refused, e.reason, e.description));
        co_return;
    }
    if (!co_await socks5::send_reply(socket, socks5::Reply::Succeeded)) co_return;
    co_await serve(std::move(st), std::move(*opened), std::move(socket), std::move(early));
}

asio::awaitable<void> accept_loop(std::shared_ptr<ForwardState> st) {
    asio::steady_timer pause(st->strand);
    for (;;) {
        if (!st->listening || !st->acceptor) co_return;
        auto [ec, socket] =
            co_await st->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (!st->listening) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            TLOG_WARN(kTarget, "ssh forward `{}` accept failed: {}", st->id, ec.message());
            pause.expires_after(kAcceptRetryPause);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(st->strand, serve_accepted(st, std::move(socket)), asio::detached);
    }
}

// One channel the server opened for the remote forward: connect to the target here.
asio::awaitable<void> serve_forwarded(std::shared_ptr<ForwardState> st, ForwardedChannel item) {
    auto* handle = dynamic_cast<ForwardedSshChannel*>(item.channel.get());
    if (!handle) co_return;
    std::shared_ptr<SshChannel> channel = handle->channel();
    bool fallback = false;
    auto connecting = net::tcp_connect(nullptr, net::ConnectTarget{st->rule.host, st->rule.port},
                                       fallback, false);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        TLOG_WARN(kTarget, "ssh forward `{}` connect {}:{} failed: {}", st->id, st->rule.host,
                  st->rule.port, net::to_command_error(connected.error()).to_string());
        auto closing = channel->close();
        (void)co_await std::move(closing);
        co_return;
    }
    auto& socket = std::get<tcp::socket>(connected->stream);
    co_await serve(std::move(st), std::move(channel), std::move(socket), {});
}

asio::awaitable<void> forwarded_loop(std::shared_ptr<ForwardState> st) {
    for (;;) {
        if (!st->listening || !st->receiver) co_return;
        auto next = st->receiver->receive();
        auto item = co_await std::move(next);
        if (!item || !st->listening) co_return;
        asio::co_spawn(st->strand, serve_forwarded(st, std::move(*item)), asio::detached);
    }
}

// Closes the listener once the connection ended; the entry itself stays until it is stopped.
asio::awaitable<void> watch(std::shared_ptr<ForwardState> st) {
    asio::steady_timer timer(st->strand);
    for (;;) {
        timer.expires_after(kWatchPeriod);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (st->stopped) co_return;
        const auto& target = st->connection ? st->connection->target() : nullptr;
        if (!target || target->ended()) {
            TLOG_INFO(kTarget, "ssh forward `{}` connection ended, listener closed", st->id);
            st->shut();
            co_return;
        }
    }
}

std::expected<tcp::endpoint, ForwardError> bind_endpoint(const ForwardRule& rule) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(rule.bind_host, ec);
    if (!ec) return tcp::endpoint(address, rule.bind_port);
    // A name ("localhost"): its first address.
    asio::io_context io;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(rule.bind_host, std::to_string(rule.bind_port), ec);
    if (ec || found.empty()) {
        return std::unexpected(
            ForwardError::open_failed(fmt::format("bind {}:{}: {}", rule.bind_host, rule.bind_port,
                                                  ec ? ec.message() : std::string("no address"))));
    }
    return found.begin()->endpoint();
}

// A Local forward's listener goes to the connection's actor, which accepts each connection and
// opens its channel on its own thread: no connection waits for a worker on its way.
std::expected<std::shared_ptr<SshSession::DirectListener>, ForwardError> listen_direct(
    const ForwardState& st, tcp::acceptor& acceptor) {
    const auto& target = st.connection ? st.connection->target() : nullptr;
    if (!target) return std::unexpected(ForwardError::session_missing());
    boost::system::error_code ec;
    platform::OwnedFd socket(acceptor.release(ec));
    if (ec) {
        return std::unexpected(ForwardError::open_failed(
            fmt::format("listen {}:{}: {}", st.rule.bind_host, st.rule.bind_port, ec.message())));
    }
    SshSession::DirectListen listen;
    listen.socket = std::move(socket);
    listen.host = st.rule.host;
    listen.port = st.rule.port;
    listen.receive_window = kForwardReceiveWindow;
    listen.open_limit = kOpenLimit;
    listen.retry_pause = kAcceptRetryPause;
    // Run on the actor thread; they hold copies, not the forwarding.
    listen.on_open_failure = [id = st.id, host = st.rule.host,
                              port = st.rule.port](const SshSession::DirectOpenError& e) {
        TLOG_WARN(kTarget, "ssh forward `{}` open {}:{} failed: {}", id, host, port,
                  ForwardError::open_failed(fmt::format("ssh channel: {}", e.text)).to_string());
    };
    listen.on_accept_failure = [id = st.id](int e) {
        TLOG_WARN(kTarget, "ssh forward `{}` accept failed: {}", id, std::strerror(e));
    };
    return target->listen_direct(std::move(listen));
}

asio::awaitable<std::expected<void, ForwardError>> start_listener(
    std::shared_ptr<ForwardState> st) {
    const auto& rule = st->rule;
    // A name is resolved on the blocking pool. The lambda and its awaitable are built in
    // statements of their own: g++ 12 frees a capture built inside a co_await expression twice.
    std::function<std::expected<tcp::endpoint, ForwardError>()> resolve = [rule] {
        return bind_endpoint(rule);
    };
    auto resolving = runtime::run_blocking(std::move(resolve));
    auto endpoint = co_await std::move(resolving);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    tcp::acceptor acceptor(st->strand);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        co_return std::unexpected(ForwardError::open_failed(
            fmt::format("bind {}:{}: {}", rule.bind_host, rule.bind_port, ec.message())));
    }
    const auto bound = acceptor.local_endpoint(ec).port();
    if (rule.kind == ForwardRule::Kind::Local) {
        auto direct = listen_direct(*st, acceptor);
        if (!direct) co_return std::unexpected(std::move(direct.error()));
        st->direct = std::move(*direct);
    } else {
        st->acceptor.emplace(std::move(acceptor));
    }
    TLOG_INFO(kTarget, "ssh forward `{}` listening on {}:{}", st->id, rule.bind_host, bound);
    co_return std::expected<void, ForwardError>{};
}

asio::awaitable<std::expected<void, ForwardError>> start_remote(std::shared_ptr<ForwardState> st) {
    const auto& rule = st->rule;
    auto target = st->connection->target();
    if (!target) co_return std::unexpected(ForwardError::session_missing());
    auto table = st->connection->remote_forwards();
    auto [sender, receiver] = ForwardQueue::make(st->strand);
    // A known port is registered before the server listens, so that no early connection
    // finds the table without it.
    if (rule.bind_port != 0)
        table->register_forward(ForwardKey{rule.bind_host, rule.bind_port}, sender);
    auto listen = target->listen_forward(rule.bind_host, rule.bind_port);
    auto answered = co_await runtime::with_timeout(std::move(listen), kRemoteReplyLimit);
    std::optional<ForwardError> failure;
    if (!answered) {
        failure = ForwardError::open_failed(
            fmt::format("listen {}:{}: timeout after {}s", rule.bind_host, rule.bind_port, 10));
    } else if (!*answered) {
        failure = ForwardError::open_failed(
            fmt::format("listen {}:{}: {}", rule.bind_host, rule.bind_port, answered->error()));
    }
    if (failure) {
        if (rule.bind_port != 0) table->remove_forward(ForwardKey{rule.bind_host, rule.bind_port});
        co_return std::unexpected(std::move(*failure));
    }
    const std::uint16_t bound = **answered;
    ForwardKey key{rule.bind_host, bound};
    if (rule.bind_port == 0) table->register_forward(key, std::move(sender));
    TLOG_INFO(kTarget, "ssh forward `{}` server listening on {}:{}", st->id, rule.bind_host, bound);
    st->remote_key = std::move(key);
    st->receiver.emplace(std::move(receiver));
    co_return std::expected<void, ForwardError>{};
}

asio::awaitable<void> release_on_strand(std::shared_ptr<ForwardState> st) {
    co_await asio::post(st->strand, asio::use_awaitable);
    stop_on_strand(st);
}

}  // namespace
}  // namespace ssh::forward

using ssh::forward::ForwardRule;
using ssh::forward::ForwardState;

Forwarding::Forwarding(std::shared_ptr<ForwardState> state) : state_(std::move(state)) {}

Forwarding::~Forwarding() {
    auto state = std::move(state_);
    boost::asio::post(state->strand, [state] { ssh::forward::stop_on_strand(state); });
}

boost::asio::awaitable<std::expected<std::shared_ptr<Forwarding>, ssh::forward::ForwardError>>
Forwarding::start(std::string id, std::shared_ptr<SshConnection> connection, ForwardRule rule) {
    namespace asio = boost::asio;
    auto st = std::make_shared<ForwardState>(std::move(id), std::move(connection), std::move(rule));
    const bool remote = st->rule.kind == ForwardRule::Kind::Remote;
    auto starting = remote ? ssh::forward::start_remote(st) : ssh::forward::start_listener(st);
    auto started = co_await std::move(starting);
    if (!started) {
        // Releases the connection (and a half-made listener) on the strand.
        auto releasing = ssh::forward::release_on_strand(st);
        co_await std::move(releasing);
        co_return std::unexpected(std::move(started.error()));
    }
    if (remote) {
        asio::co_spawn(st->strand, ssh::forward::forwarded_loop(st), asio::detached);
    } else if (st->rule.kind == ForwardRule::Kind::Dynamic) {
        asio::co_spawn(st->strand, ssh::forward::accept_loop(st), asio::detached);
    }
    asio::co_spawn(st->strand, ssh::forward::watch(st), asio::detached);
    co_return std::make_shared<Forwarding>(std::move(st));
}

}  // namespace tolvarin::conn
