// Real proxies for tests on free loopback ports: tinyproxy (HTTP CONNECT, optional Basic
// authentication), dante's sockd (SOCKS5 without authentication) and microsocks (SOCKS5 that
// demands a username and password).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

class Tinyproxy {
public:
    explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt);
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

// stunnel in front of a local port, with a fresh self-signed certificate for "localhost" only
// (cert_file(): the certificate, to be trusted through SSL_CERT_FILE).
class Stunnel {
public:
    explicit Stunnel(std::uint16_t backend_port);
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::filesystem::path cert_file() const { return dir_.path() / "cert.pem"; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

class Dante {
public:
    Dante();
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

// Accepts only clients that authenticate as `user` with `password`.
class Microsocks {
public:
    Microsocks(const std::string& user, const std::string& password);
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

}  // namespace tolvarin::testing
