// A private dropbear server on a free loopback port, as a second SSH implementation beside
// OpenSSH. dropbear reads authorized_keys from the login user's home directory only, so it runs
// in a mount namespace of its own (unshare -m) in which that directory is a temporary one: the
// machine's real home is never touched. Needs root (as the sshd fixture does).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

class Dropbear {
  public:
    // Lets the current user in with `key`.
    explicit Dropbear(const UserKey& key);
    ~Dropbear();
    Dropbear(const Dropbear&) = delete;
    Dropbear& operator=(const Dropbear&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string log() const;
    // "[127.0.0.1]:port type base64": the known_hosts entry of its host key.
    [[nodiscard]] std::string known_hosts_line() const;
    void trust_in(const std::filesystem::path& known_hosts) const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::string host_key_;  // "type base64"
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

}  // namespace tolvarin::testing
