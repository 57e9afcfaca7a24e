// The asyncssh test server of the interface tests (tests/support/ssh_auth_server.py) on a
// free loopback port: "alice" signs in with the password "pw1", or answers "pw1" and "42" to
// its two keyboard-interactive questions; its sessions print "ok" and end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {

// The server runs for the life of the object; started() says whether it listens.
class AsyncSshServer {
  public:
    AsyncSshServer() {
        if (!testing::have_program("python3", "python3-asyncssh")) return;
        auto key = testing::make_user_key(dir_.path(), "host", "ed25519");
        port_ = testing::free_port();
        process_ = std::make_unique<testing::PeerProcess>(
            std::vector<std::string>{
                "/usr/bin/python3",
                std::string(TOLVARIN_SOURCE_DIR) + "/tests/support/ssh_auth_server.py",
                std::to_string(port_), key.path.string()},
            dir_.path() / "server.log");
        started_ = testing::wait_port(port_, std::chrono::seconds(15));
    }
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    testing::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::PeerProcess> process_;
    bool started_ = false;
};

}  // namespace tolvarin::e2e_ui
