// A private OpenSSH sshd on a free loopback port: its own configuration, host key and
// authorized_keys in a temporary directory, run with -D -e and ended by its pid. Also user
// keys made with ssh-keygen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

struct UserKey {
    std::filesystem::path path;  // private key file; public key at path + ".pub"
    std::string private_text;
    std::string public_line;  // "type base64 comment"
};

// ssh-keygen -t type [-b bits] -N phrase [-m format] -f dir/name
[[nodiscard]] UserKey make_user_key(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& type, const std::string& phrase = "",
                                    const std::string& format = "");

struct SshdOptions {
    std::string host_key_type = "ed25519";
    std::vector<std::string> config;  // further sshd_config lines
};

class Sshd {
public:
    explicit Sshd(SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The local user that logs in (sshd runs as root; keys in our own authorized_keys).
    [[nodiscard]] const std::string& user() const { return user_; }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    // "type base64" of the host key.
    [[nodiscard]] std::string host_key() const;
    void authorize(const std::string& public_line);
    [[nodiscard]] std::string log() const;
    // The listener's pid; it leads the process group of every session of this sshd.
    [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::string user_;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

}  // namespace tolvarin::testing
