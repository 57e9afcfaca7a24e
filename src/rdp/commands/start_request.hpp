// The arguments of rdp_start, read in their fixed order, and what the session task derives
// from them: the host checks, the physical desktop size and the scale percentage.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"
#include "core/secret_string.hpp"
#include "core/strict_json.hpp"
#include "rdp/duration_text.hpp"
#include "rdp/session/desktop_size.hpp"
#include "shell/shell.hpp"
#include "util/proxy/proxy_transport.hpp"

namespace tolvarin::rdp {

inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_LIMIT{30'000};
// How long a drive command waits for the session (and, for a mount, the server) to answer.
inline constexpr std::chrono::milliseconds DRIVE_COMMAND_LIMIT{300'000};

// How a session is set up beyond what the page sends. The application uses the defaults;
// tests register an RdpStartSettings as managed state to shorten the limit or point the
// known-hosts file elsewhere.
struct RdpStartSettings {
    // Covers all of rdp_connect: resolution, proxy, TCP, TLS, authentication, the sequence.
    std::chrono::milliseconds connect_limit = DEFAULT_CONNECT_LIMIT;
    // The folder of rdp_known_hosts; empty: the application data directory.
    std::filesystem::path data_dir;
    // The product always asks for TLS and CredSSP; tests ask for TLS alone.
    bool enable_credssp = true;
    // The wait of rdp_drive_mount and rdp_drive_unmount; tests shorten it to see a mount the
    // server confirms after its command gave up.
    std::chrono::milliseconds drive_command_limit = DRIVE_COMMAND_LIMIT;
};

struct RdpStartRequest {
    shell::Channel frame_ch;
    shell::Channel pointer_ch;
    std::string id;
    std::uint16_t width = 0;  // logical pixels
    std::uint16_t height = 0;
    std::optional<std::string> domain;
    std::string host;  // as received, untrimmed
    std::uint16_t port = 0;
    std::string username;
    core::SecretString password;
    std::optional<std::vector<std::string>> drives;  // absent and empty differ
    std::optional<util::proxy::RdpTransport> transport;
    RdpStartSettings settings;
};

// `transport` read strictly: an object with the tag `type` and, for the proxy variants, the
// payload `data` {host, port, user?, password?}; a repeated key at either level is refused, other
// payload keys are ignored. The error is the argument error's reason.
[[nodiscard]] std::expected<util::proxy::RdpTransport, std::string> read_rdp_transport(
    const core::StrictJson& value);
// `drives`: an array of strings (possibly empty).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_drive_list(
    const core::StrictJson& value);

// The host checks of the session task, on the host as received: blank after trimming Unicode
// white space, then a byte below 0x20 or 0x7F. InvalidParameter.
[[nodiscard]] std::expected<void, command::CommandError> check_host(std::string_view host);

// A scale factor in the shortest decimal form that reads back as the same double (1.0 is "1").
[[nodiscard]] std::string shortest_decimal(double value);

}  // namespace tolvarin::rdp
