// A loopback HTTPS server (https_peer.py under Debian's python3) with a fresh test CA and a
// certificate for 127.0.0.1 and 127.0.0.2, and minisign keys and signatures made by the real
// minisign program. Both live in temporary folders ended with the fixture.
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

class HttpsPeer {
  public:
    // Listens on `host` (a 127.0.0.0/8 address) at a free port.
    explicit HttpsPeer(std::string host = "127.0.0.1");

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    // "https://host:port" followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;
    // The CA that signed the server's certificate (to trust through SSL_CERT_FILE).
    [[nodiscard]] std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
    [[nodiscard]] std::filesystem::path files_dir() const { return dir_.path() / "files"; }

    // The manifest answer: `body` with status 200, or a status without body.
    void set_manifest(const std::string& body) const;
    void set_manifest_status(int status) const;

    // One line per request, query or upload, in order (the JSON lines of the server).
    [[nodiscard]] std::vector<std::string> requests() const;
    [[nodiscard]] std::vector<std::string> queries() const;
    [[nodiscard]] std::vector<std::string> uploads() const;

  private:
    TempDir dir_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

// A minisign key pair without password, made by `minisign -G`.
class MinisignKey {
  public:
    MinisignKey();
    [[nodiscard]] bool made() const { return made_; }
    // The Base64 of the public key file: the form the updater is configured with.
    [[nodiscard]] std::string public_key_base64() const;
    // Signs `file` (as minisign 0.11 does by default, or in the legacy form) with an optional
    // trusted comment; the Base64 of the signature file's text.
    [[nodiscard]] std::string sign(const std::filesystem::path& file, bool legacy = false,
                                   std::optional<std::string> trusted_comment = {}) const;

  private:
    TempDir dir_;
    bool made_ = false;
};

}  // namespace tolvarin::testing
