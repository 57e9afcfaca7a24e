// Test peer: Debian's xrdp on a free 127.0.0.1 port with its own configuration, TLS key and
// certificate in a temporary folder, run with --nodaemon and ended by its process id. The
// session manager is not started: xrdp answers the whole connection sequence by itself, and
// with a VNC back end it connects to the VNC server directly. It needs no RDP library, so
// every RDP library's tests can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

struct XrdpOptions {
    bool bulk_compression = false;  // MPPC for clients that ask for a compression type
    // A VNC server on this 127.0.0.1 port (no password) as the back end: a client that logs
    // on automatically (user name and password in its client info) goes straight to it; the
    // others see the login screen.
    std::optional<std::uint16_t> vnc_port{};
};

class XrdpServer {
  public:
    static constexpr const char* BINARY = "/usr/sbin/xrdp";

    explicit XrdpServer(XrdpOptions options = {});
    ~XrdpServer();
    XrdpServer(const XrdpServer&) = delete;
    XrdpServer& operator=(const XrdpServer&) = delete;

    // Empty when the server listens; otherwise why not (naming the missing package).
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The last part of xrdp's log, for failure messages.
    [[nodiscard]] std::string log_tail() const;

  private:
    [[nodiscard]] bool make_certificate();
    void write_config() const;

    XrdpOptions options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string error_;
};

}  // namespace tolvarin::testing
