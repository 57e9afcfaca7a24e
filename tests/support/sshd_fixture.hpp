// A private OpenSSH sshd on a free loopback port: its own configuration, host key and
// authorized_keys in a temporary directory, run with -D -e and ended by its pid. Also user
// keys made with ssh-keygen, and the logged-in setup most SSH tests start from.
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
    std::vector<std::string> config;    // further sshd_config lines
    std::string log_level = "VERBOSE";  // sshd takes the first LogLevel it reads
    // OpenSSH 10's sshd (built by scripts/deps from Debian 13's source package) in place of
    // Debian 12's 9.2: the server that offers mlkem768x25519-sha256.
    bool openssh10 = false;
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

struct SshLoginOptions {
    SshdOptions sshd{};
    // The user key: ssh-keygen's type, and its passphrase ("" for none).
    std::string key_type = "ed25519";
    std::string key_phrase{};
    // Point HOME at a private folder whose .ssh/known_hosts trusts this sshd's host key, and
    // the machine-wide ssh folder at an empty one, for the fixture's life (both restored at
    // the end). Off for a test that already has a private HOME of its own; trust_in() then
    // writes the entry where it wants it.
    bool private_home = true;
};

// An sshd that lets user() in with key(): "start sshd, make a key, authorise it", once.
// Thread-safety: one test thread; HOME is process-wide.
class SshLogin {
  public:
    explicit SshLogin(SshLoginOptions options = {});
    ~SshLogin();
    SshLogin(const SshLogin&) = delete;
    SshLogin& operator=(const SshLogin&) = delete;

    // The sshd listens and the key is authorised (a failure has been reported already).
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::string host() const { return "127.0.0.1"; }
    [[nodiscard]] std::uint16_t port() const { return sshd_.port(); }
    [[nodiscard]] const std::string& user() const { return sshd_.user(); }
    [[nodiscard]] const UserKey& key() const { return key_; }
    [[nodiscard]] const std::filesystem::path& key_path() const { return key_.path; }
    [[nodiscard]] Sshd& sshd() { return sshd_; }
    [[nodiscard]] const std::filesystem::path& dir() const { return sshd_.dir(); }
    [[nodiscard]] std::string log() const { return sshd_.log(); }
    [[nodiscard]] pid_t pid() const { return sshd_.pid(); }
    void authorize(const std::string& public_line) { sshd_.authorize(public_line); }
    // The private HOME (empty without one).
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    // "[127.0.0.1]:port type base64": this sshd's known_hosts entry.
    [[nodiscard]] std::string known_hosts_line() const;
    // Appends known_hosts_line() to `known_hosts`, creating its folder.
    void trust_in(const std::filesystem::path& known_hosts) const;

  private:
    Sshd sshd_;
    UserKey key_;
    TempDir home_dir_;
    std::filesystem::path home_;
    std::optional<std::string> old_home_;
    bool started_ = false;
};

}  // namespace tolvarin::testing
