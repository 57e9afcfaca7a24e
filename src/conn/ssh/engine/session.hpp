// Handles to the libssh objects that a connection actor owns: one hop's session and the
// channels opened on it. Every operation is carried out on the actor thread; the awaiting
// coroutine only waits for its result. Dropping a handle releases the object on the actor
// thread without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/engine/actor.hpp"
#include "conn/ssh/engine/client_config.hpp"
#include "conn/ssh/engine/client_handler.hpp"
#include "conn/ssh/engine/ssh_error.hpp"
#include "conn/ssh/keys/public_key.hpp"
#include "core/secret_string.hpp"

namespace tolvarin::conn::ssh {

// The outcome of one authentication request.
struct AuthAnswer {
    enum class Kind { Success, Failure, Info, Error };
    Kind kind = Kind::Error;
    std::vector<std::string> methods;  // Failure: the remaining methods, in the server's order
    bool partial = false;
    std::string error;  // Error: libssh's text
    // Info (keyboard-interactive): the request.
    std::string name, instruction;
    struct Question {
        std::string text;
        bool echo = false;
    };
    std::vector<Question> questions;
    // A banner that arrived with this answer, when new.
    std::optional<std::string> banner;
};

// Why the key exchange failed.
struct HandshakeFailure {
    enum class Kind { Io, Timeout, Other };
    Kind kind = Kind::Other;
    int errno_value = 0;  // Io
    std::string text;
};

class SshChannel;

class SshSession : public std::enable_shared_from_this<SshSession> {
  public:
    // Where the session's bytes travel.
    struct Tunnel {
        std::shared_ptr<SshSession> previous;
        std::string host;
        std::uint16_t port = 0;
    };

    // A new hop on `actor` over connected descriptors (taken over) or through a tunnel that
    // this call opens on the previous hop. Errors: the tunnel's open failure text.
    [[nodiscard]] static boost::asio::awaitable<
        std::expected<std::shared_ptr<SshSession>, SshError>>
    over_tunnel(Tunnel tunnel);
    [[nodiscard]] static std::shared_ptr<SshSession> over_fds(std::shared_ptr<actor::Actor> actor,
                                                              actor::FdTransport fds);

    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    // Arms the first-byte deadline, applies the configuration and runs the key exchange.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, HandshakeFailure>> handshake(
        ClientConfig config, std::string host, std::uint16_t port, std::string user,
        std::chrono::steady_clock::duration first_byte_limit);
    [[nodiscard]] boost::asio::awaitable<std::expected<PublicKey, SshError>> server_key();

    // Authentication requests. The key is shared with the actor while it signs.
    [[nodiscard]] boost::asio::awaitable<AuthAnswer> auth_none(std::string user);
    [[nodiscard]] boost::asio::awaitable<AuthAnswer> auth_password(std::string user,
                                                                   core::SecretString password);
    [[nodiscard]] boost::asio::awaitable<AuthAnswer> auth_key(std::string user,
                                                              std::shared_ptr<ssh_key_struct> key);
    [[nodiscard]] boost::asio::awaitable<AuthAnswer> kbdint_start(std::string user);
    [[nodiscard]] boost::asio::awaitable<AuthAnswer> kbdint_respond(
        std::vector<core::SecretString> answers);
    // Public-key authentication with the keys of the agent listening on `socket_path`.
    [[nodiscard]] boost::asio::awaitable<AuthAnswer> auth_agent(std::string user,
                                                                std::string socket_path);

    // A session channel (no request made on it yet).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<SshChannel>, SshError>>
    open_session();
    // A "direct-tcpip" channel to host:port, naming originator:originator_port as the
    // connection it carries. `refused` is set when the server answered the open with a
    // failure (as against the session ending or the open failing to go out); `reason` and
    // `description` are then the server's (RFC 4254 section 5.1: 1 administratively
    // prohibited, 2 connect failed, 3 unknown channel type, 4 resource shortage; 0 when
    // libssh's text did not carry them).
    struct DirectOpenError {
        bool refused = false;
        std::string text;
        std::uint32_t reason = 0;
        std::string description;
    };
    // With `bridge`, the channel carries its data through that stream from the start (see
    // SshChannel::bridge; SshChannel::bridge_ended waits for its end): no socket pair and no
    // second trip to the actor, so the first bytes move as soon as the server confirms. The
    // stream is closed when the open fails. An open whose caller stopped waiting is undone
    // when the server's answer comes.
    struct Bridge {
        platform::OwnedFd stream;
        std::uint32_t receive_window = 0;  // as SshChannel::raise_receive_window; 0: libssh's
    };
    [[nodiscard]] boost::asio::awaitable<
        std::expected<std::shared_ptr<SshChannel>, DirectOpenError>>
    open_direct_tcpip(std::string host, std::uint16_t port, std::string originator,
                      std::uint16_t originator_port, std::optional<Bridge> bridge = std::nullopt);
    // Local forwarding kept on the actor thread: the actor accepts the connections waiting on
    // `socket` itself and carries each by a "direct-tcpip" channel to host:port (the accepted
    // peer as originator), bridged to the connection from the start (see SshChannel::bridge).
    // An accepted connection, its channel open and its bytes never wait for another thread,
    // as in one poll loop; nothing per connection reaches the caller but a failure.
    struct DirectListen {
        platform::OwnedFd socket;  // bound and listening; taken over
        std::string host;
        std::uint16_t port = 0;
        std::uint32_t receive_window = 0;  // as SshChannel::raise_receive_window; 0: libssh's
        // A connection whose channel is not open within this time is closed (the channel
        // closes when the server's answer comes).
        std::chrono::steady_clock::duration open_limit{};
        // Called on the actor thread when a connection's channel did not open (the session
        // ended, the server refused, or the time limit passed: "timeout after {}s" in whole
        // seconds); the connection is closed. Must not block.
        std::function<void(const DirectOpenError&)> on_open_failure;
        // Called on the actor thread when accepting fails for another reason than an empty
        // queue (errno); the listener then rests for `retry_pause`. Must not block.
        std::function<void(int)> on_accept_failure;
        std::chrono::steady_clock::duration retry_pause{};
    };
    class DirectListener;
    [[nodiscard]] std::shared_ptr<DirectListener> listen_direct(DirectListen listen);
    // A global request wanting a reply (the round-trip probe); waits for any request in
    // flight first. False when the session failed.
    [[nodiscard]] boost::asio::awaitable<bool> probe();
    // Remote forwarding ("tcpip-forward" / "cancel-tcpip-forward"), one global request at a
    // time. listen_forward gives the port the server bound.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, SshError>> listen_forward(
        std::string address, std::uint16_t port);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, SshError>> cancel_forward(
        std::string address, std::uint16_t port);
    // Server-opened "forwarded-tcpip" channels are accepted and handed here (on a runtime task
    // of the caller's making; the callback must not block). Set once, before authentication.
    struct Forwarded {
        std::shared_ptr<SshChannel> channel;
        std::string connected_address;
        std::uint32_t connected_port = 0;
        std::string originator_address;
        std::uint32_t originator_port = 0;
    };
    void on_forwarded(std::function<void(Forwarded)> callback);

    // Sends the disconnect message; an error when the session has already ended.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, SshError>> disconnect();

    [[nodiscard]] const std::shared_ptr<actor::Actor>& actor() const { return actor_; }
    // Whether the session ended (peer gone, keepalive time-out, disconnected).
    [[nodiscard]] bool ended() const { return hop_->ended->load(); }
    // Steady milliseconds of the last byte received from the server.
    [[nodiscard]] std::int64_t last_rx_ms() const;

    // Used by the actor side.
    [[nodiscard]] const std::shared_ptr<actor::HopState>& state() const { return hop_; }

  private:
    SshSession(std::shared_ptr<actor::Actor> actor, std::shared_ptr<actor::HopState> hop);
    boost::asio::awaitable<AuthAnswer> auth_call(std::function<int(ssh_session)> call, bool kbdint);
    static boost::asio::awaitable<void> set_callback(std::shared_ptr<actor::Actor> actor,
                                                     std::function<std::optional<bool>()> step);

    std::shared_ptr<actor::Actor> actor_;
    std::shared_ptr<actor::HopState> hop_;
    std::shared_ptr<std::string> last_banner_ = std::make_shared<std::string>();
    friend class SshChannel;
};

// A listening socket that the actor serves (SshSession::listen_direct). Closing it, or
// dropping the last reference, closes the socket and ends every connection it accepted;
// either from any thread, without waiting.
class SshSession::DirectListener {
  public:
    DirectListener(std::shared_ptr<actor::Actor> actor, std::shared_ptr<actor::Listener> listener,
                   std::weak_ptr<actor::HopState> hop);
    ~DirectListener();
    DirectListener(const DirectListener&) = delete;
    DirectListener& operator=(const DirectListener&) = delete;
    void close();

  private:
    std::shared_ptr<actor::Actor> actor_;
    std::shared_ptr<actor::Listener> listener_;
    std::weak_ptr<actor::HopState> hop_;
};

// A forwarded channel as the client handler routes it; `channel()` gives its data.
class ForwardedSshChannel : public ForwardedChannelHandle {
  public:
    explicit ForwardedSshChannel(std::shared_ptr<SshChannel> channel)
        : channel_(std::move(channel)) {}
    [[nodiscard]] boost::asio::awaitable<std::expected<void, SshError>> close() override;
    [[nodiscard]] const std::shared_ptr<SshChannel>& channel() const { return channel_; }

  private:
    std::shared_ptr<SshChannel> channel_;
};

// A channel of a session. Its data travels through local sockets: `data_fd()` reads the
// channel's output and writes its input (closing it, or shutting down its write side, sends
// EOF); `stderr_fd()` reads its extended data.
class SshChannel {
  public:
    // `bridge_end`: the end of a bridge made with the channel (SshSession::open_direct_tcpip).
    SshChannel(std::shared_ptr<actor::Actor> actor, std::shared_ptr<actor::ChannelState> state,
               platform::OwnedFd data_fd, platform::OwnedFd err_fd,
               std::optional<core::OneShot<bool>::Receiver> bridge_end = std::nullopt);
    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    [[nodiscard]] int data_fd() const { return data_fd_.get(); }
    [[nodiscard]] int stderr_fd() const { return err_fd_.get(); }
    // Hands the descriptor over to the caller (who closes it).
    [[nodiscard]] int take_data_fd();
    [[nodiscard]] int take_stderr_fd();
    // Keeps the channel's receive window at `bytes` (above libssh's own, which caps a bulk
    // stream at about 1.2 MiB per round trip). The pump then reads into a buffer of that size.
    void raise_receive_window(std::uint32_t bytes);

    // Carries the channel's data through `stream` (a connected socket, taken over) in place
    // of data_fd(): the actor moves the bytes between the two itself, with no copy through a
    // socket pair or another thread. Bytes the channel already delivered to data_fd() and not
    // read there come first; `early` goes to the server before what the stream sends. An end
    // of stream passes on as a half-close either way (the channel's EOF, a TCP shutdown for
    // writing). The bridge ends once both directions ended, or the server closed the channel
    // and the stream has all it sent, or the stream failed, or end_bridge was called: the
    // channel and the stream are then closed, and the call completes. Call once, with no
    // reader of data_fd() left; stderr_fd() is not bridged.
    [[nodiscard]] boost::asio::awaitable<void> bridge(platform::OwnedFd stream,
                                                      std::string early = {});
    // Waits until the channel's bridge ended (at once when it has none).
    [[nodiscard]] boost::asio::awaitable<void> bridge_ended();
    // Ends a running bridge at once; from any thread.
    void end_bridge();

    using Result = std::expected<void, SshError>;
    // Requests wait for the one before them to be answered (libssh holds one request
    // state per channel), then for their own reply, unless they are "sent" forms, which
    // complete once the request went out; its reply then comes as a record (record mode).
    // libssh sends the pty and window-change requests with pixel sizes 0 and its own
    // terminal modes, and always wants a reply to an env request.
    [[nodiscard]] boost::asio::awaitable<Result> request_pty(std::string term, int cols, int rows);
    [[nodiscard]] boost::asio::awaitable<Result> change_pty_size(int cols, int rows);
    [[nodiscard]] boost::asio::awaitable<Result> request_env(std::string name, std::string value);
    [[nodiscard]] boost::asio::awaitable<Result> request_shell();
    [[nodiscard]] boost::asio::awaitable<Result> request_exec(std::string command);
    [[nodiscard]] boost::asio::awaitable<Result> request_subsystem(std::string name);
    // The pty request, telling a refusal (false) from a failure to send (the error).
    [[nodiscard]] boost::asio::awaitable<std::expected<bool, SshError>> request_pty_answer(
        std::string term, int cols, int rows);
    [[nodiscard]] boost::asio::awaitable<Result> send_exec(std::string command);
    // A signal request ("KILL", no reply); it waits behind an unanswered request.
    [[nodiscard]] boost::asio::awaitable<Result> send_signal(std::string name);
    // Switches the channel to record mode (before its first request) and gives the reading
    // end of the records (conn/ssh/engine/channel_record.hpp). The data descriptor then
    // carries input only.
    [[nodiscard]] boost::asio::awaitable<std::expected<platform::OwnedFd, SshError>>
    start_records();
    // Sends the close and waits until libssh took it.
    [[nodiscard]] boost::asio::awaitable<Result> close();
    // The exit status once the channel closed, when the server sent one.
    [[nodiscard]] boost::asio::awaitable<std::optional<int>> exit_status();

  private:
    // `refused`, when given, is set when the server answered the request with a failure.
    boost::asio::awaitable<Result> request(std::function<int(ssh_channel)> call,
                                           bool wants_reply = true, bool await_reply = true,
                                           std::shared_ptr<bool> refused = nullptr);
    std::shared_ptr<actor::Actor> actor_;
    std::shared_ptr<actor::ChannelState> state_;
    platform::OwnedFd data_fd_, err_fd_;
    std::optional<core::OneShot<bool>::Receiver> bridge_end_;
};

}  // namespace tolvarin::conn::ssh
