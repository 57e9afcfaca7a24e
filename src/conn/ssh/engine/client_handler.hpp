// The per-session handler that the SSH session calls back: host-key verification, the
// authentication banner, and server-opened "forwarded-tcpip" channels, which it routes to the
// remote forward registered for their (address, port) through the RemoteForwardTable.
//
// Thread-safety: one ClientHandler belongs to one session and its callbacks come one at a time
// from that session's task. RemoteForwardTable and the forward queues may be used from any
// thread; the table's lock is held for one lookup, insertion or removal only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "conn/ssh/config/host_options.hpp"
#include "conn/ssh/engine/ssh_error.hpp"
#include "conn/ssh/host_key/hop_prompter.hpp"
#include "conn/ssh/keys/public_key.hpp"

namespace tolvarin::conn::ssh {

// An open channel the server started. Owned by whoever holds it; destroying it releases the
// channel without the orderly close.
class ForwardedChannelHandle {
  public:
    virtual ~ForwardedChannelHandle() = default;
    // Asks the session to close the channel and waits until that request was handled.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, SshError>> close() = 0;
};

// One incoming connection of a remote forward.
struct ForwardedChannel {
    std::string originator_address;
    std::uint16_t originator_port = 0;
    std::unique_ptr<ForwardedChannelHandle> channel;
};

// (bind host exactly as written in the forward request, bound port).
struct ForwardKey {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ForwardKey&, const ForwardKey&) = default;
};

// An unbounded queue of forwarded channels from the handler to one forward's task, so that a
// slow forward never stalls the session. Dropping the receiver makes later sends fail.
class ForwardQueue {
    struct State;

  public:
    class Sender {
      public:
        // Hands `item` over. When the receiver is gone, returns false and leaves `item` with
        // the caller.
        [[nodiscard]] bool send(ForwardedChannel& item) const;

      private:
        friend class ForwardQueue;
        struct Life;
        std::shared_ptr<Life> life_;
    };

    class Receiver {
      public:
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver();
        // The next item; nothing once every sender is gone and the queue is empty, or when
        // this Receiver is destroyed while the call waits.
        [[nodiscard]] boost::asio::awaitable<std::optional<ForwardedChannel>> receive();
        [[nodiscard]] std::optional<ForwardedChannel> try_receive();

      private:
        friend class ForwardQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    [[nodiscard]] static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex);
};

// Hash of a ForwardKey under a per-table random seed.
struct ForwardKeyHash {
    ForwardKeyHash() = default;
    explicit ForwardKeyHash(std::uint64_t s) : seed(s) {}
    std::uint64_t seed = 0;
    std::size_t operator()(const ForwardKey& k) const;
};

// Remote forwards of one session. Port forwarding registers and removes its keys; the handler
// only looks them up.
class RemoteForwardTable {
  public:
    RemoteForwardTable();
    // Registers `key`; an earlier sender under the same key is released.
    void register_forward(ForwardKey key, ForwardQueue::Sender sender);
    void remove_forward(const ForwardKey& key);
    // A further reference to the sender registered under `key`.
    [[nodiscard]] std::optional<ForwardQueue::Sender> find(const ForwardKey& key) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<ForwardKey, ForwardQueue::Sender, ForwardKeyHash> forwards_;
};

// What the host-key callback answers the key exchange.
enum class HostKeyVerdict { Accept, Reject, Failure };

class ClientHandler {
  public:
    ClientHandler(std::string host, std::uint16_t port, config::HostOptions options,
                  std::shared_ptr<key::HopPrompter> prompt,
                  std::shared_ptr<RemoteForwardTable> remote_forwards =
                      std::make_shared<RemoteForwardTable>());

    // Verifies the offered key. Reject ends the exchange with the library's unknown-key
    // error; Failure (the user could not be asked) with its disconnect error.
    [[nodiscard]] boost::asio::awaitable<HostKeyVerdict> on_host_key(PublicKey key);

    // Sends the banner to the user interface when this hop can prompt; never waits.
    void on_banner(std::string_view text);

    // Routes a server-opened forwarded channel to its forward, or closes it when none is
    // registered for (connected address, low 16 bits of the connected port). Never fails.
    [[nodiscard]] boost::asio::awaitable<void> on_forwarded_channel(
        std::unique_ptr<ForwardedChannelHandle> channel, std::string connected_address,
        std::uint32_t connected_port, std::string originator_address,
        std::uint32_t originator_port);

    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const config::HostOptions& options() const { return options_; }
    [[nodiscard]] const std::shared_ptr<RemoteForwardTable>& remote_forwards() const {
        return remote_forwards_;
    }

  private:
    std::string host_;
    std::uint16_t port_;
    config::HostOptions options_;
    std::shared_ptr<key::HopPrompter> prompt_;
    std::shared_ptr<RemoteForwardTable> remote_forwards_;
};

}  // namespace tolvarin::conn::ssh
