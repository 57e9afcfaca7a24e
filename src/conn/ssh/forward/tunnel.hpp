// One forwarded connection: a TCP socket here and an SSH channel's local socket, pumped both
// ways until both directions ended. An end of stream on one side is passed on as a half-close
// (the channel's EOF, or a TCP shutdown for writing); an error on either side ends both.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "conn/ssh/engine/session.hpp"

namespace tolvarin::conn::ssh::forward {

// A channel's receive window for forwarded connections. libssh's own (1,280,000 bytes) caps a
// download at one window per round trip, about 0.7 of OpenSSH's 2 MiB at 50 ms; twice
// OpenSSH's keeps a bulk download on a distant server at least even with it.
inline constexpr std::uint32_t kForwardReceiveWindow = 4 * 1024 * 1024;

// The two ends of one tunnel. Both sockets belong to the forwarding's strand; `close` ends a
// running pump from that strand.
struct Tunnel {
    Tunnel(boost::asio::ip::tcp::socket tcp_socket,
           boost::asio::local::stream_protocol::socket local_socket,
           std::shared_ptr<SshChannel> its_channel)
        : tcp(std::move(tcp_socket)),
          local(std::move(local_socket)),
          channel(std::move(its_channel)) {}
    boost::asio::ip::tcp::socket tcp;
    boost::asio::local::stream_protocol::socket local;
    // Kept so that the channel lives as long as its bytes flow.
    std::shared_ptr<SshChannel> channel;
    void close();
};

// The channel's data socket as an asio socket on `executor` (its window raised first). Nothing
// when the descriptor cannot be taken over.
[[nodiscard]] std::unique_ptr<Tunnel> make_tunnel(const boost::asio::any_io_executor& executor,
                                                  boost::asio::ip::tcp::socket tcp,
                                                  std::shared_ptr<SshChannel> channel);

// Sends `early` (bytes the TCP side sent before the tunnel stood) into the channel, then pumps
// until both directions ended. Completes on the tunnel's strand; the tunnel must outlive it.
[[nodiscard]] boost::asio::awaitable<void> run_tunnel(Tunnel& tunnel,
                                                      std::span<const std::uint8_t> early = {});

}  // namespace tolvarin::conn::ssh::forward
