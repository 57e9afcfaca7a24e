// The scripted SSH server (tests/support/scripted_sshd) as a real peer: its own host key in a
// temporary folder, a free loopback port, started as its own process and ended by its pid.
// Its exec requests pick what it sends back; see scripted_sshd.cpp for the scripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

class ScriptedSshServer {
  public:
    ScriptedSshServer();
    ~ScriptedSshServer();
    ScriptedSshServer(const ScriptedSshServer&) = delete;
    ScriptedSshServer& operator=(const ScriptedSshServer&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // What the server noted ("exec <script>", "signal <name>", "closed"), one per line.
    [[nodiscard]] std::string log() const;
    // Appends "[127.0.0.1]:port type base64" to `known_hosts`, creating its folder.
    void trust_in(const std::filesystem::path& known_hosts) const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

}  // namespace tolvarin::testing
