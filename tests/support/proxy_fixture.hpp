// Real proxies for tests on free loopback ports: tinyproxy (HTTP CONNECT, optional Basic
// authentication), dante's sockd (SOCKS5 without authentication) and microsocks (SOCKS5 that
// demands a username and password).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

// A proxy program on a free loopback port, ended with its fixture.
class ProxyPeer {
  public:
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The program's standard output and error (its log).
    [[nodiscard]] std::filesystem::path log_file() const { return dir_.path() / log_name_; }

  protected:
    ProxyPeer() = default;
    // Runs `argv` (output to `log_name` in dir_) and waits until port() accepts.
    void start(std::vector<std::string> argv, const std::string& log_name);

    TempDir dir_;
    std::uint16_t port_ = 0;

  private:
    std::string log_name_;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

class Tinyproxy : public ProxyPeer {
  public:
    explicit Tinyproxy(
        std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt);
};

// stunnel in front of a local port, with a fresh self-signed certificate for "localhost" only
// (cert_file(): the certificate, to be trusted through SSL_CERT_FILE).
class Stunnel : public ProxyPeer {
  public:
    explicit Stunnel(std::uint16_t backend_port);
    [[nodiscard]] std::filesystem::path cert_file() const { return dir_.path() / "cert.pem"; }
};

class Dante : public ProxyPeer {
  public:
    Dante();
};

// Accepts only clients that authenticate as `user` with `password`.
class Microsocks : public ProxyPeer {
  public:
    Microsocks(const std::string& user, const std::string& password);
};

}  // namespace tolvarin::testing
