// Connection set-up of one RDP session: TCP (directly or through the resolved proxy), the
// connector configuration and channels, the connection sequence up to the security upgrade,
// TLS (system store, else the key pinned in rdp_known_hosts), network-level authentication
// and the rest of the sequence. The result is everything the session task and its loop need.
//
// rdp_connect sets no time limit: the session task bounds it, and abandoning the call at any
// await releases everything built so far, the socket included.
#pragma once

#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/oneshot.hpp"
#include "core/secret_string.hpp"
#include "net/proxy/proxy_resolved.hpp"
#include "platform/socket_options.hpp"
#include "rdp/connection/connect_error.hpp"
#include "rdp/connection/session_command.hpp"
#include "rdp/connection/session_seams.hpp"
#include "rdp/egfx/handler.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"

namespace tolvarin::rdp {

inline constexpr std::string_view CONNECTION_TARGET = "tolvarin_desktop_lib::rdp::connection";
inline constexpr std::string_view FALLBACK_CLIENT_NAME = "Tolvarin";
inline constexpr std::string_view DEFAULT_CLIENT_DIR = "C:\\Windows\\System32\\mstscax.dll";
inline constexpr std::uint32_t CLIENT_BUILD = 20260130;

struct ConnectInputs {
    std::string session_id;
    std::string host;  // as received: a name, or an IP address without brackets
    std::uint16_t port = 0;
    std::string username;
    core::SecretString password;
    std::optional<std::string> domain;
    std::uint16_t width = 0;  // physical pixels
    std::uint16_t height = 0;
    std::uint32_t scale_percent = 100;
    std::optional<std::vector<std::string>> drives;  // absent and empty differ
    std::optional<net::proxy::ResolvedProxy> proxy;  // absent: direct
    bool allow_direct_fallback = false;              // handed to net::tcp_connect unchanged
    // The folder of rdp_known_hosts (the application data directory).
    std::filesystem::path data_dir;
    // The product always asks for TLS and CredSSP together; tests turn CredSSP off to see a
    // server's refusal of TLS alone.
    bool enable_credssp = true;
    // Where the clipboard emits its events; null in tests that need none.
    shell::App* app = nullptr;
};

// What the session loop and the registry entry share.
struct SequenceCounters {
    std::shared_ptr<std::atomic<std::uint64_t>> acked_seq;  // 0
    std::shared_ptr<std::atomic<std::uint64_t>> next_seq;   // 1
    std::shared_ptr<std::atomic<std::uint64_t>> sent_seq;   // 0
};

struct ConnectedSession {
    // The registry entry's part.
    core::OneShot<std::monostate>::Sender shutdown_tx;
    SessionCommandSender command_tx;
    std::shared_ptr<SessionClipboard> clipboard;
    std::shared_ptr<SessionDrives> drives;
    SequenceCounters counters;
    // The session loop's part.
    tessel::connector::ConnectionResult connection;
    std::unique_ptr<tessel::async::Framed> framed;  // over the TLS stream, leftover included
    core::Receiver<egfx::EgfxBatch> graphics_frames;
    core::Receiver<egfx::ResetNotice> graphics_events;
    SessionCommandReceiver command_rx;
    core::OneShot<std::monostate>::Receiver shutdown_rx;
    // Device ids the drive registry asks the loop to withdraw (accepted after their waiter
    // gave up).
    std::optional<drive::CleanupReceiver> drive_cleanup;
    // The TCP socket under the transport, owned by `framed`: only ever shut down (never closed)
    // from outside, to end a transport whose owner does not stop.
    platform::SocketRef native_socket;
};

[[nodiscard]] boost::asio::awaitable<std::expected<ConnectedSession, RdpConnectError>> rdp_connect(
    ConnectInputs inputs);

// The machine's host name from gethostname; "Tolvarin" when it cannot be read or is empty.
// Passed on unchanged (the Client Info encoder truncates).
[[nodiscard]] std::string client_name();
[[nodiscard]] std::string client_name_from(std::optional<std::string> host_name);
// "<SystemRoot>\System32\mstscax.dll" when SystemRoot is set and valid UTF-8, else the
// default path.
[[nodiscard]] std::string client_dir();

// The connector configuration this client always sends.
[[nodiscard]] tessel::connector::Config build_config(const ConnectInputs& inputs,
                                                     std::string client_name,
                                                     std::string client_dir);

// The requested drive paths that name directories (following links), in order; each other
// path is skipped with the warning "Skipping invalid initial drive path: {}, id: {}".
[[nodiscard]] std::vector<std::filesystem::path> load_initial_drives(
    const std::vector<std::string>& paths, std::string_view session_id);

// TCP keepalive and TCP_USER_TIMEOUT on the session's socket, so a peer that vanished
// (unplugged, dropped by a middlebox) ends the session instead of leaving it hanging.
struct DeadPeerLimits {
    int keepalive_idle_s = 30;
    int keepalive_interval_s = 10;
    int keepalive_count = 3;
    // Unacknowledged data (or unanswered window probes) for this long ends the connection.
    unsigned user_timeout_ms = 60'000;
};
[[nodiscard]] std::expected<void, boost::system::error_code> set_dead_peer_limits(
    boost::asio::ip::tcp::socket& socket, const DeadPeerLimits& limits = {});

}  // namespace tolvarin::rdp
