// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ws/ws_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "conn/ws/frame_guard.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/command/connect_command_error.hpp"
#include "net/connect.hpp"
#include "platform/owned_fd.hpp"
#include "platform/socket_options.hpp"

namespace tolvarin::conn::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using command::CommandError;

namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ws";
// One message from the peer may not grow a buffer past this (Beast's own default is 16 MiB).
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Strand>;
// The frame guard sits right under Beast, above TLS: it must see the server's plain bytes.
using PlainWs = websocket::stream<FrameGuard<Socket>>;
using TlsWs = websocket::stream<FrameGuard<asio::ssl::stream<Socket>>>;

struct Outgoing {
    std::vector<std::byte> payload;
    bool text = false;
    bool close = false;
};

template <class Ws>
class WsCore final : public WsConnection, public std::enable_shared_from_this<WsCore<Ws>> {
  public:
    WsCore(Strand strand, std::unique_ptr<Ws> ws, std::shared_ptr<asio::ssl::context> tls,
           WsOpen request)
        : strand_(strand),
          ws_(std::move(ws)),
          tls_(std::move(tls)),
          request_(std::move(request)),
          wake_(strand, 1),
          done_(strand, 1) {}

    Ws& ws() { return *ws_; }
    Strand& strand() { return strand_; }
    const WsOpen& request() const { return request_; }
    void force_close() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws_).close(ignored);
    }

    void start() override {
        auto self = this->shared_from_this();
        // A connection whose page is gone (reloaded after its renderer died, or its window
        // closed) closes as ws_stop would close it.
        page_watch_ = request_.ch.on_page_gone([weak = std::weak_ptr<WsCore>(self)] {
            if (auto core = weak.lock()) runtime::spawn(stop_orphaned(std::move(core)));
        });
        asio::co_spawn(strand_, read_loop(self), asio::detached);
        asio::co_spawn(strand_, write_loop(self), asio::detached);
    }

    bool send(std::vector<std::byte> payload, bool text) override {
        {
            std::lock_guard lock(mutex_);
            if (ending_) return false;
            queue_.push_back(Outgoing{std::move(payload), text, false});
        }
        (void)wake_.try_send(boost::system::error_code{});
        return true;
    }

    asio::awaitable<void> stop() override {
        {
            std::lock_guard lock(mutex_);
            if (!ending_) queue_.push_back(Outgoing{{}, false, true});
            ending_ = true;
        }
        (void)wake_.try_send(boost::system::error_code{});
        auto wait = done_.async_receive(asio::as_tuple(asio::use_awaitable));
        auto ended = co_await runtime::with_timeout(std::move(wait), kCloseLimit);
        if (!ended) {
            auto self = this->shared_from_this();
            asio::post(strand_, [self] { self->force_close(); });
        }
    }

  private:
    static asio::awaitable<void> stop_orphaned(std::shared_ptr<WsCore> self) {
        TLOG_DEBUG(kTarget, "ws connection `{}` ends: its page is gone", self->request_.id);
        auto stopping = self->stop();
        co_await std::move(stopping);
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<WsCore> self) {
        beast::flat_buffer buffer(kMaxMessage);
        for (;;) {
            auto [ec, n] =
                co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (self->ws_->next_layer().refused_length())
                    TLOG_DEBUG(kTarget,
                               "ws connection `{}` ended: a frame length with its most "
                               "significant bit set (protocol error)",
                               self->request_.id);
                else if (ec != websocket::error::closed)
                    TLOG_DEBUG(kTarget, "ws connection `{}` ended: {}", self->request_.id,
                               ec.message());
                break;
            }
            const auto data = buffer.cdata();
            self->request_.ch.send_bytes(std::span<const std::byte>(
                static_cast<const std::byte*>(data.data()), data.size()));
            buffer.consume(n);
        }
        {
            std::lock_guard lock(self->mutex_);
            self->ending_ = true;
            self->read_done_ = true;
        }
        self->force_close();
        (void)self->wake_.try_send(boost::system::error_code{});
        if (auto registry = self->request_.registry.lock()) {
            std::shared_ptr<WsConnection> me = self;
            (void)registry->remove_if_same(self->request_.id, me);
        }
        self->request_.ch.send(shell::OrderedJson{{"type", "tolvarin-ws-closed"}});
        (void)self->done_.try_send(boost::system::error_code{});
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<WsCore> self) {
        for (;;) {
            std::deque<Outgoing> batch;
            {
                std::lock_guard lock(self->mutex_);
                if (self->read_done_) co_return;
                batch.swap(self->queue_);
            }
            if (batch.empty()) {
                auto [ec] = co_await self->wake_.async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                continue;
            }
            for (auto& item : batch) {
                if (item.close) {
                    auto [ec] = co_await self->ws_->async_close(
                        websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
                    if (ec) self->force_close();
                    co_return;  // nothing is written after the close frame
                }
                self->ws_->text(item.text);
                auto [ec, n] = co_await self->ws_->async_write(asio::buffer(item.payload),
                                                               asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    TLOG_DEBUG(kTarget, "ws connection `{}` write failed: {}", self->request_.id,
                               ec.message());
                    self->force_close();
                    co_return;
                }
            }
        }
    }

    Strand strand_;
    std::unique_ptr<Ws> ws_;
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the TLS stream that uses it
    WsOpen request_;
    std::mutex mutex_;
    std::deque<Outgoing> queue_;
    bool ending_ = false;
    bool read_done_ = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
    shell::Channel::PageWatch page_watch_;
};

template <class Ws>
void prepare(Ws& ws, const WsOpen& request) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = kHandshakeLimit;
    ws.set_option(timeouts);
    ws.read_message_max(kMaxMessage);
    ws.set_option(websocket::stream_base::decorator(
        [headers = request.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
}

// Runs on the connection's strand, where the watchdog may close the socket.
template <class Ws>
asio::awaitable<std::expected<void, CommandError>> handshake(std::shared_ptr<WsCore<Ws>> core) {
    using R = std::expected<void, CommandError>;
    auto& ws = core->ws();
    const WsUrl& url = core->request().url;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer().next_layer();
        boost::system::error_code parse;
        (void)asio::ip::make_address(url.host, parse);
        // SNI carries names only (RFC 6066).
        if (parse && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
            co_return R(
                std::unexpected(CommandError::internal_error("tls handshake: bad server name")));
        }
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return R(std::unexpected(
                CommandError::internal_error(fmt::format("tls handshake: {}", ec.message()))));
    }
    prepare(ws, core->request());
    auto [ec] = co_await ws.async_handshake(url.host_header, url.target,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return R(std::unexpected(
            CommandError::internal_error(fmt::format("websocket handshake: {}", ec.message()))));
    co_return R{};
}

// The watchdog of the opening handshake: closing the socket ends every pending step.
template <class Ws>
void arm_watchdog(asio::steady_timer& timer, const std::shared_ptr<WsCore<Ws>>& core,
                  std::shared_ptr<bool> fired) {
    timer.expires_after(kHandshakeLimit);
    timer.async_wait([weak = std::weak_ptr<WsCore<Ws>>(core), fired](boost::system::error_code ec) {
        if (ec) return;
        *fired = true;
        if (auto c = weak.lock()) c->force_close();
    });
}

template <class Ws>
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, CommandError>> finish(
    std::shared_ptr<WsCore<Ws>> core) {
    using R = std::expected<std::shared_ptr<WsConnection>, CommandError>;
    asio::steady_timer watchdog(core->strand());
    auto fired = std::make_shared<bool>(false);
    arm_watchdog(watchdog, core, fired);
    auto running = asio::co_spawn(core->strand(), handshake(core), asio::use_awaitable);
    auto shaken = co_await std::move(running);
    // Cancelled on the strand, where the timer lives.
    co_await asio::post(core->strand(), asio::use_awaitable);
    watchdog.cancel();
    if (*fired)
        co_return R(std::unexpected(CommandError::internal_error(
            fmt::format("handshake timeout after {}s", kHandshakeLimit.count()))));
    if (!shaken) co_return R(std::unexpected(std::move(shaken.error())));
    co_return R(std::shared_ptr<WsConnection>(std::move(core)));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, CommandError>> WsConnection::open(
    WsOpen request) {
    using R = std::expected<std::shared_ptr<WsConnection>, CommandError>;
    bool fallback = false;
    const net::proxy::ResolvedProxy* proxy = request.proxy ? &*request.proxy : nullptr;
    auto connecting = net::tcp_connect(
        proxy, net::ConnectTarget{request.url.host, request.url.port}, fallback, false);
    auto connected = co_await runtime::with_timeout(std::move(connecting), kHandshakeLimit);
    if (!connected)
        co_return R(std::unexpected(CommandError::internal_error(
            fmt::format("handshake timeout after {}s", kHandshakeLimit.count()))));
    if (!*connected) co_return R(std::unexpected(net::to_command_error(connected->error())));

    // A TLS tunnel to an HTTPS proxy comes back as a local socket pair: one generic socket type
    // carries both.
    platform::OwnedFd fd = net::into_fds(std::move((*connected)->stream)).in;
    if (!fd)
        co_return R(std::unexpected(CommandError::internal_error("connection descriptor lost")));
    const int family = platform::socket_family(fd.get()).value_or(AF_INET);
    Strand strand = asio::make_strand(runtime::io());
    Socket socket(strand);
    boost::system::error_code ec;
    socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd.get(), ec);
    if (ec) {
        co_return R(std::unexpected(
            CommandError::internal_error(fmt::format("connection socket: {}", ec.message()))));
    }
    (void)fd.release();  // the socket owns it now
    if (!request.url.tls) {
        auto ws = std::make_unique<PlainWs>(std::move(socket));
        auto core =
            std::make_shared<WsCore<PlainWs>>(strand, std::move(ws), nullptr, std::move(request));
        auto finishing = finish(std::move(core));
        co_return co_await std::move(finishing);
    }
    // OpenSSL's default roots (SSL_CERT_FILE / SSL_CERT_DIR when set), with the host name check.
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths(ec);
    if (ec)
        co_return R(std::unexpected(
            CommandError::internal_error(fmt::format("tls roots: {}", ec.message()))));
    auto ws = std::make_unique<TlsWs>(std::move(socket), *tls);
    auto core =
        std::make_shared<WsCore<TlsWs>>(strand, std::move(ws), std::move(tls), std::move(request));
    auto finishing = finish(std::move(core));
    co_return co_await std::move(finishing);
}

}  // namespace tolvarin::conn::ws
