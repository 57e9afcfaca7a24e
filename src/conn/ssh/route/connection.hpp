// SshConnection: one live connection over a route of zero or more jump hops, shared by
// everything that works on it. It opens session channels with a 10-second limit, measures its
// round-trip delay in a watch task, and disconnects gracefully (outermost session, 5 seconds,
// on a background task) when the last reference is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/engine/client_handler.hpp"
#include "conn/ssh/engine/session.hpp"
#include "conn/ssh/route/route_error.hpp"
#include "conn/ssh/transport/proxy_command.hpp"

namespace tolvarin::conn {

class SshConnection {
  public:
    SshConnection(std::string name, std::unique_ptr<ssh::transport::ProxyCommandChild> proxy_child,
                  std::vector<std::shared_ptr<ssh::SshSession>> hops,
                  std::shared_ptr<ssh::SshSession> target,
                  std::shared_ptr<ssh::RemoteForwardTable> remote_forwards);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // A session channel of the target session. Errors: Internal "ssh handle missing: the value
    // is None", ChannelOpen "ssh channel: {}" or "ssh channel: timeout after 10s".
    [[nodiscard]] boost::asio::awaitable<
        std::expected<std::shared_ptr<ssh::SshChannel>, ssh::RouteError>>
    open_session();

    // A "direct-tcpip" channel of the target session to host:port for a connection that came
    // from originator:originator_port, with the same limit and errors as open_session.
    // With `bridge`, the channel carries its data through that stream from the start
    // (SshSession::open_direct_tcpip). `refused` tells a server's refusal of the open from
    // every other failure; `reason` and
    // `description` are then the server's (see SshSession::DirectOpenError).
    struct DirectOpenFailure {
        ssh::RouteError error;
        bool refused = false;
        std::uint32_t reason = 0;
        std::string description;
    };
    [[nodiscard]] boost::asio::awaitable<
        std::expected<std::shared_ptr<ssh::SshChannel>, DirectOpenFailure>>
    open_direct_tcpip(std::string host, std::uint16_t port, std::string originator,
                      std::uint16_t originator_port,
                      std::optional<ssh::SshSession::Bridge> bridge = std::nullopt);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const std::shared_ptr<ssh::SshSession>& target() const { return target_; }
    [[nodiscard]] const std::vector<std::shared_ptr<ssh::SshSession>>& hops() const {
        return hops_;
    }
    [[nodiscard]] const std::shared_ptr<ssh::RemoteForwardTable>& remote_forwards() const {
        return remote_forwards_;
    }
    // Average round trip of the last (at most) 10 probes, in milliseconds; 0 before the first.
    [[nodiscard]] std::uint32_t delay_ms() const {
        return delay_ms_.load(std::memory_order_relaxed);
    }
    void store_delay_ms(std::uint32_t v) { delay_ms_.store(v, std::memory_order_relaxed); }

  private:
    std::string name_;
    std::unique_ptr<ssh::transport::ProxyCommandChild> proxy_child_;
    std::vector<std::shared_ptr<ssh::SshSession>> hops_;
    std::shared_ptr<ssh::SshSession> target_;
    std::shared_ptr<ssh::RemoteForwardTable> remote_forwards_;
    std::atomic<std::uint32_t> delay_ms_{0};
};

// A connection with a session channel opened on it, waiting for its first user.
struct ParkedSession {
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<ssh::SshChannel> channel;
};

namespace ssh {

// Probes the target every 500 ms after the previous probe (2-second limit each) and keeps
// the average of the last 10 round trips; ends when the connection is gone.
void spawn_connection_watch(std::weak_ptr<SshConnection> connection);

// The disconnect message on one session. Callers limit it to 5 seconds.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SshError>> graceful_disconnect(
    std::shared_ptr<SshSession> session);

// Disconnects `session` within 5 seconds on a background task, then releases the proxy child
// and the session. Callable from any thread.
void spawn_graceful_disconnect(std::string name, std::shared_ptr<SshSession> session,
                               std::unique_ptr<transport::ProxyCommandChild> proxy_child);

}  // namespace ssh
}  // namespace tolvarin::conn
