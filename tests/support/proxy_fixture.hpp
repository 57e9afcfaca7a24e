// Real proxies for tests on free loopback ports: tinyproxy (HTTP CONNECT, optional Basic
// authentication) and dante's sockd (SOCKS5 without authentication).
#pragma once

#include <cstdint>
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

}  // namespace tolvarin::testing
