// A port forwarding of ssh_forward over one SshConnection, which it holds until it stops:
//  - Local: listens here; each accepted connection opens a "direct-tcpip" channel to the
//    rule's host:port (the accepted peer as originator), which carries its bytes.
//  - Remote: asks the server to listen ("tcpip-forward"), registers (bind host as written,
//    bound port) in the connection's RemoteForwardTable and connects each forwarded channel
//    to host:port on this machine.
//  - Dynamic: a SOCKS5 server here; each CONNECT becomes a "direct-tcpip" channel to the
//    address the client named, unresolved.
// The connection's actor moves each forwarded connection's bytes between its socket and its
// channel. When the connection ends, the listeners close and the forwarded connections end;
// the object stays (in "ssh forward") until it is stopped.
//
// Thread-safety: start and stop may be called from any thread; everything else runs on the
// forwarding's own strand.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/forward/forward_error.hpp"
#include "conn/ssh/forward/forward_rule.hpp"

namespace tolvarin::conn {

class SshConnection;

namespace ssh::forward {
struct ForwardState;
}  // namespace ssh::forward

class Forwarding {
  public:
    // Starts listening (Local, Dynamic) or has the server listen (Remote, its reply awaited at
    // most 10 seconds). On failure the connection is released. Errors: OpenFailed "bind
    // {}:{}: {}" or "listen {}:{}: {}" (our texts, "...: timeout after 10s" for a server that did
    // not answer), SessionMissing.
    [[nodiscard]] static boost::asio::awaitable<
        std::expected<std::shared_ptr<Forwarding>, ssh::forward::ForwardError>>
    start(std::string id, std::shared_ptr<SshConnection> connection,
          ssh::forward::ForwardRule rule);

    // Stops at once (from any thread): listeners close, tunnels end, a remote forward is
    // cancelled on the server and its key removed; then the connection is released.
    ~Forwarding();
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

    explicit Forwarding(std::shared_ptr<ssh::forward::ForwardState> state);

  private:
    std::shared_ptr<ssh::forward::ForwardState> state_;
};

}  // namespace tolvarin::conn
