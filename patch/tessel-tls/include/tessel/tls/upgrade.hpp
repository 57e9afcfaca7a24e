// The TLS security upgrade of an RDP connection: OpenSSL 3 as a client over any AsyncStream
// (a TCP socket, or the TLS tunnel to an HTTPS proxy), TLS 1.2 at least, no client
// certificate, no server name indication.
//
// Server check, done before the upgraded stream is handed out (so before any credential is
// sent): a certificate that verifies for the host against the system trust store (OpenSSL's
// default paths; SSL_CERT_FILE and SSL_CERT_DIR are honoured) is accepted. Otherwise the
// server key is pinned on first use in the known-hosts file; a different key later fails with
// KeyChanged. No prompt.
//
// Threads: the upgraded stream has one owner; one read and one write may be pending at once
// (reads never write to the inner stream; output a read produces goes out with the next write
// or flush).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/stream/stream.hpp"

namespace tessel::tls {

struct UpgradeOptions {
    std::string host;  // as the user gave it (a name, or an IP address without brackets)
    std::uint16_t port = 0;
    std::filesystem::path known_hosts;  // "rdp_known_hosts" in the application data folder
};

// How the server's key was accepted.
enum class Trust { SystemStore, Pinned, FirstUse };

struct Upgraded {
    std::unique_ptr<stream::AsyncStream> stream;
    std::vector<std::uint8_t> certificate;  // DER, as the server presented it
    Trust trust = Trust::SystemStore;
};

// The presented key differs from the pinned one.
struct KeyChanged {
    std::string host;
    std::uint16_t port = 0;
    std::string known;      // "SHA256:..."
    std::string presented;  // "SHA256:..."
    std::string file;
    // "server key for {host}:{port} changed (known {known}, presented {presented}); remove its
    // line in {file} if the change is expected"
    [[nodiscard]] std::string to_string() const;
};

// The handshake or the certificate failed (an I/O error: "peer certificate is missing", a
// parse error, a TLS alert, the stream's own error), or the known-hosts file could not be
// used.
using UpgradeError = std::variant<stream::IoError, KeyChanged>;
[[nodiscard]] std::string to_string(const UpgradeError& e);

// Runs the handshake over `inner` (moved in) and flushes. The bytes the caller buffered
// before the upgrade are not touched: they stay the caller's.
[[nodiscard]] boost::asio::awaitable<std::expected<Upgraded, UpgradeError>> upgrade(
    std::unique_ptr<stream::AsyncStream> inner, UpgradeOptions options);

// The contents of the subjectPublicKey BIT STRING of a DER certificate, copied; none when the
// certificate does not parse or the BIT STRING is not a whole number of bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> server_public_key(
    std::span<const std::uint8_t> certificate_der);

}  // namespace tessel::tls
