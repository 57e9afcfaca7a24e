// SSH terminals: an interactive session channel with a pseudo-terminal on an SSH connection.
// ssh_start sets it up, registers it under the page's terminal id in SshTerminalManager's
// "ssh channel" registry and carries its output pump until the output ends; ssh_input,
// ssh_resize, ssh_ack, ssh_stop and ssh_delay reach it through that entry.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "command/declaration.hpp"
#include "conn/ssh/route/connection.hpp"
#include "registry/soft_map.hpp"
#include "term/core/throttler.hpp"

namespace tolvarin::term::ssh {

// The registry's value: the window of the terminal's output, the sending side of its channel
// and the connection under it (kept alive by the terminal).
class SshTerminal {
  public:
    SshTerminal(Throttler throttler, std::shared_ptr<conn::ssh::SshChannel> channel,
                std::shared_ptr<conn::SshConnection> connection,
                boost::asio::posix::stream_descriptor input);

    [[nodiscard]] const Throttler& throttler() const { return throttler_; }
    [[nodiscard]] const std::shared_ptr<conn::ssh::SshChannel>& channel() const { return channel_; }
    [[nodiscard]] const std::shared_ptr<conn::SshConnection>& connection() const {
        return connection_;
    }

    // Sends all of `bytes` as channel data, waiting for room as needed. Calls of one terminal
    // take turns, so one call's bytes are never split by another's. Errors: the cause text.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_input(
        std::span<const std::byte> bytes);

  private:
    Throttler throttler_;
    std::shared_ptr<conn::ssh::SshChannel> channel_;
    std::shared_ptr<conn::SshConnection> connection_;
    boost::asio::posix::stream_descriptor input_;
    // One token: a writer holds it for the whole of its bytes.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> turn_;
};

// The terminals of ssh_start by the page's terminal id. Created once by the setup hook as
// managed state; lives until the process ends.
struct SshTerminalManager {
    std::shared_ptr<registry::SlotMap<SshTerminal>> channels =
        registry::SlotMap<SshTerminal>::make("ssh channel");
};

void declare_commands(command::Registry& r);

}  // namespace tolvarin::term::ssh
