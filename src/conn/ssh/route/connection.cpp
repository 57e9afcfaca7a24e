#include "conn/ssh/route/connection.hpp"

#include <deque>
#include <numeric>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tolvarin::conn {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh";
constexpr auto kOpenLimit = std::chrono::seconds(10);

// `op` within kOpenLimit, nothing after it. The timer's cancellation, which every open that
// finishes in time causes, comes back as a value: thrown, it cost each forwarded connection
// an exception.
template <class T>
boost::asio::awaitable<std::optional<T>> within_open_limit(boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kOpenLimit);
    auto result = co_await (std::move(op) ||
                            timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}
ssh::RouteError handle_missing() {
    return ssh::RouteError::make(ssh::RouteError::Kind::Internal,
                                 "ssh handle missing: the value is None");
}

ssh::RouteError open_timeout() {
    return ssh::RouteError::make(ssh::RouteError::Kind::ChannelOpen,
                                 fmt::format("ssh channel: timeout after {}s", kOpenLimit.count()));
}

ssh::RouteError open_failed(core::ErrorSource source) {
    return ssh::RouteError::caused(ssh::RouteError::Kind::ChannelOpen, "ssh channel",
                                   std::move(source));
}

constexpr auto kDisconnectLimit = std::chrono::seconds(5);
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kProbePause = std::chrono::milliseconds(500);
}  // namespace

SshConnection::SshConnection(std::string name,
                             std::unique_ptr<ssh::transport::ProxyCommandChild> proxy_child,
                             std::vector<std::shared_ptr<ssh::SshSession>> hops,
                             std::shared_ptr<ssh::SshSession> target,
                             std::shared_ptr<ssh::RemoteForwardTable> remote_forwards)
    : name_(std::move(name)),
      proxy_child_(std::move(proxy_child)),
      hops_(std::move(hops)),
      target_(std::move(target)),
      remote_forwards_(std::move(remote_forwards)) {}

SshConnection::~SshConnection() {
    TLOG_INFO(kTarget, "disconnecting ssh connection `{}`", name_);
    std::shared_ptr<ssh::SshSession> outermost;
    if (!hops_.empty()) {
        outermost = std::move(hops_.front());
        hops_.erase(hops_.begin());
    } else {
        outermost = std::move(target_);
    }
    if (outermost) {
        ssh::spawn_graceful_disconnect(name_, std::move(outermost), std::move(proxy_child_));
    } else {
        proxy_child_.reset();
    }
    // The rest run inside the outermost session's tunnel: released at once.
}

boost::asio::awaitable<std::expected<std::shared_ptr<ssh::SshChannel>, ssh::RouteError>>
SshConnection::open_session() {
    using R = std::expected<std::shared_ptr<ssh::SshChannel>, ssh::RouteError>;
    auto target = target_;
    if (!target) co_return std::unexpected(handle_missing());
    auto op = target->open_session();
    auto opened = co_await within_open_limit(std::move(op));
    if (!opened) {
        co_return std::unexpected(open_timeout());
    }
    if (!*opened) co_return std::unexpected(open_failed(core::ErrorSource(opened->error())));
    co_return R(std::move(**opened));
}

boost::asio::awaitable<
    std::expected<std::shared_ptr<ssh::SshChannel>, SshConnection::DirectOpenFailure>>
SshConnection::open_direct_tcpip(std::string host, std::uint16_t port, std::string originator,
                                 std::uint16_t originator_port,
                                 std::optional<ssh::SshSession::Bridge> bridge) {
    using R = std::expected<std::shared_ptr<ssh::SshChannel>, DirectOpenFailure>;
    auto target = target_;
    if (!target) co_return std::unexpected(DirectOpenFailure{handle_missing(), false, 0, {}});
    auto op = target->open_direct_tcpip(std::move(host), port, std::move(originator),
                                        originator_port, std::move(bridge));
    auto opened = co_await within_open_limit(std::move(op));
    if (!opened) {
        co_return std::unexpected(DirectOpenFailure{open_timeout(), false, 0, {}});
    }
    if (!*opened) {
        auto& e = opened->error();
        co_return std::unexpected(DirectOpenFailure{open_failed(core::ErrorSource(e.text)),
                                                    e.refused, e.reason, std::move(e.description)});
    }
    co_return R(std::move(**opened));
}

namespace ssh {

namespace {

boost::asio::awaitable<void> watch(std::weak_ptr<SshConnection> weak) {
    std::deque<std::uint32_t> window;
    for (;;) {
        {
            auto connection = weak.lock();
            if (!connection) co_return;
            auto target = connection->target();
            if (!target) co_return;
            const auto start = std::chrono::steady_clock::now();
            auto probe = target->probe();
            (void)co_await runtime::with_timeout(std::move(probe), kProbeLimit);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const auto ms = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            window.push_back(static_cast<std::uint32_t>(ms));
            if (window.size() > 10) window.pop_front();
            const std::uint64_t sum =
                std::accumulate(window.begin(), window.end(), std::uint64_t{0});
            connection->store_delay_ms(static_cast<std::uint32_t>(sum / window.size()));
        }
        co_await runtime::sleep_for(kProbePause);
    }
}

boost::asio::awaitable<void> disconnect_task(std::string name, std::shared_ptr<SshSession> session,
                                             std::unique_ptr<transport::ProxyCommandChild> child) {
    auto op = graceful_disconnect(session);
    auto done = co_await runtime::with_timeout(std::move(op), kDisconnectLimit);
    if (!done) {
        TLOG_WARN(kTarget, "ssh connection {} disconnect timeout, skip graceful", name);
    } else if (!*done) {
        TLOG_ERROR(kTarget, "ssh connection {} disconnect failed: {}", name, done->error());
    }
    child.reset();
    session.reset();
}

}  // namespace

void spawn_connection_watch(std::weak_ptr<SshConnection> connection) {
    runtime::spawn(watch(std::move(connection)));
}

boost::asio::awaitable<std::expected<void, SshError>> graceful_disconnect(
    std::shared_ptr<SshSession> session) {
    co_return co_await session->disconnect();
}

void spawn_graceful_disconnect(std::string name, std::shared_ptr<SshSession> session,
                               std::unique_ptr<transport::ProxyCommandChild> proxy_child) {
    runtime::spawn(disconnect_task(std::move(name), std::move(session), std::move(proxy_child)));
}

}  // namespace ssh
}  // namespace tolvarin::conn
