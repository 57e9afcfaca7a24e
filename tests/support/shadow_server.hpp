// Test peer: FreeRDP's shadow server (Debian package freerdp2-shadow-x11) sharing a private
// Xvfb display on a free 127.0.0.1 port, with network-level authentication against a SAM file
// of one user ("user:::<NT hash>:::"), or TLS only. HOME points at a temporary folder, where
// the server makes its own key and certificate. Both programs are ended by their process ids.
// Only the server is run: no FreeRDP client or library is used by the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace tolvarin::testing {

struct ShadowOptions {
    std::string user = "tester";
    std::string password = "Sh4dow-pw";
    bool nla = true;  // false: "/sec:tls"
    // false: "-auth", no check of the client's logon against the machine's accounts (with TLS
    // the server would ask PAM about the user name of the client info).
    bool authenticate = true;
    // The shared display's size and depth (Xvfb's "-screen 0" value).
    std::string screen = "1024x768x24";
};

class ShadowServer {
  public:
    static constexpr const char* BINARY = "/usr/bin/freerdp-shadow-cli";

    explicit ShadowServer(ShadowOptions options = {});
    ~ShadowServer();
    ShadowServer(const ShadowServer&) = delete;
    ShadowServer& operator=(const ShadowServer&) = delete;

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] std::string log_tail() const;

  private:
    [[nodiscard]] bool start(const ShadowOptions& options);

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::string display_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> server_;
    std::string error_;
};

// The NT hash (MD4 of the UTF-16LE password) in lower-case hex, for the SAM file.
[[nodiscard]] std::string nt_hash_hex(const std::string& ascii_password);

}  // namespace tolvarin::testing
