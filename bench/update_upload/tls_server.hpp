// A loopback HTTPS server in C++ for the transfer benchmark: it answers GET /files/NAME from a
// folder and takes PUT bodies (chunked or with a length) and throws them away, answering 204.
// The Python server of the tests decodes a chunked body in Python, one loop per chunk, and so
// becomes the slow end of an upload of small chunks; this one costs the same for every client,
// whatever coding it sends, so the figures compare the clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace bench {

class TlsServer {
  public:
    // Listens on `host` (a 127.0.0.0/8 address) at a free port, with a fresh self-signed
    // certificate for that address.
    explicit TlsServer(std::string host);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    // "https://host:port" followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;
    // The certificate, to trust through SSL_CERT_FILE.
    [[nodiscard]] std::filesystem::path cert_file() const { return dir_.path() / "cert.pem"; }
    [[nodiscard]] std::filesystem::path files_dir() const { return dir_.path() / "files"; }

    // What the last PUT carried: body bytes, the largest chunk (0 when not chunked).
    struct Upload {
        std::uint64_t total = 0;
        std::uint64_t max_chunk = 0;
        bool chunked = false;
    };
    [[nodiscard]] Upload last_upload() const;

  private:
    void accept_loop();
    void serve(int fd);

    tolvarin::testing::TempDir dir_;
    std::string host_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    void* ctx_ = nullptr;  // SSL_CTX
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Upload last_;
    std::vector<int> open_;  // connections still served
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace bench
