// A blocking client transport to the xrdp test peer, with the TLS upgrade done by OpenSSL and
// the frames optionally recorded for fixtures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xrdp_server.hpp"
#include "tessel/pdu/fast_path/frame_size.hpp"

namespace tessel::pdu::testing {

inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};  // a silent server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// One xrdp starter for every RDP test, from the shared test-support library.
using XrdpServer = tolvarin::testing::XrdpServer;

// Blocking client connection: plain TCP first, then TLS after upgrade().
class Transport {
  public:
    explicit Transport(std::uint16_t port) : fd_(connect_loopback(port)) {}
    ~Transport() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] const std::string& last_error() const { return last_error_; }

    // The test peer's certificate is self-signed: this driver does not verify it.
    [[nodiscard]] bool upgrade() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return false;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }

    [[nodiscard]] bool send(core::Bytes bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n =
                ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                     : static_cast<int>(::send(fd_, bytes.data() + done, bytes.size() - done, 0));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One whole frame (X.224 or fast-path), or nullopt on error, end of stream or timeout.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_frame() {
        for (;;) {
            auto size = detect_frame_size(buffer_);
            if (!size) {
                last_error_ = size.error().to_string();
                return std::nullopt;
            }
            if (*size && buffer_.size() >= (*size)->length) {
                const auto n = static_cast<std::ptrdiff_t>((*size)->length);
                std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + n);
                buffer_.erase(buffer_.begin(), buffer_.begin() + n);
                record(frame);
                return frame;
            }
            std::uint8_t chunk[4096];
            const int got = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                                 : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
            if (got <= 0) {
                last_error_ = "read ended (" + std::to_string(got) + ", ssl error " +
                              std::to_string(ssl_ ? SSL_get_error(ssl_, got) : 0) + ", errno " +
                              std::to_string(errno) + ") with " + std::to_string(buffer_.size()) +
                              " bytes buffered";
                return std::nullopt;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + got);
        }
    }

  private:
    // With TESSEL_XRDP_RECORD=<dir>, every received frame is kept as <dir>/frame-NN.bin
    // (tests/fixtures/xrdp/record.sh makes the committed fixtures this way).
    void record(const std::vector<std::uint8_t>& frame) {
        const char* dir = std::getenv("TESSEL_XRDP_RECORD");
        if (!dir) return;
        char name[32];
        std::snprintf(name, sizeof name, "frame-%02d.bin", recorded_++);
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame.data()),
                  static_cast<std::streamsize>(frame.size()));
    }

    int recorded_ = 0;
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::string last_error_;
};

}  // namespace tessel::pdu::testing
