// Test peer: Debian's xrdp started on a free loopback port with its own configuration in a
// temporary folder (TLS security), ended by its process id. Plus a blocking client transport
// with the TLS upgrade done by OpenSSL.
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
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pdu/fast_path/frame_size.hpp"

namespace tessel::pdu::testing {

inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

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

class XrdpServer {
public:
    static constexpr const char* BINARY = "/usr/sbin/xrdp";

    XrdpServer() {
        if (::access(BINARY, X_OK) != 0) {
            error_ = "xrdp is not installed (Debian package xrdp)";
            return;
        }
        char tmpl[] = "/tmp/tessel-xrdp-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        port_ = free_loopback_port();
        write_config();
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string ini = (dir_ / "xrdp.ini").string();
            const std::string log = (dir_ / "stdout.log").string();
            std::FILE* out = std::freopen(log.c_str(), "w", stdout);
            (void)out;
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execl(BINARY, BINARY, "--nodaemon", "--config", ini.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            const int fd = connect_loopback(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ = "xrdp did not start listening: " + log_tail();
    }
    ~XrdpServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (const char* keep = std::getenv("TESSEL_XRDP_KEEP_LOG")) {
            std::error_code ec;
            std::filesystem::copy_file(dir_ / "xrdp.log", keep,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    XrdpServer(const XrdpServer&) = delete;
    XrdpServer& operator=(const XrdpServer&) = delete;

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string log_tail() const {
        std::ifstream in(dir_ / "xrdp.log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
    }

private:
    void write_config() {
        std::ofstream ini(dir_ / "xrdp.ini");
        ini << "[Globals]\n"
            << "ini_version=1\nfork=false\n"
            << "port=tcp://127.0.0.1:" << port_ << "\n"
            << "use_vsock=false\ntcp_nodelay=true\ntcp_keepalive=true\n"
            << "security_layer=tls\ncrypt_level=none\n"
            << "certificate=/etc/xrdp/cert.pem\nkey_file=/etc/xrdp/key.pem\n"
            << "ssl_protocols=TLSv1.2\n"
            << "autorun=\nallow_channels=true\nallow_multimon=true\nbitmap_cache=true\n"
            << "bitmap_compression=true\nbulk_compression=false\nmax_bpp=32\nnew_cursors=true\n"
            << "use_fastpath=both\n"
            << "[Logging]\nLogFile=" << (dir_ / "xrdp.log").string()
            << "\nLogLevel=DEBUG\nEnableSyslog=false\n"
            << "[Channels]\nrdpdr=true\nrdpsnd=true\ndrdynvc=true\ncliprdr=true\nrail=true\n"
            << "xrdpvr=true\n"
            << "[Xorg]\nname=Xorg\nlib=libxup.so\nusername=ask\npassword=ask\n"
            << "ip=127.0.0.1\nport=-1\ncode=20\n";
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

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
            const int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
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
                              std::to_string(errno) + ") with " +
                              std::to_string(buffer_.size()) + " bytes buffered";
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
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }

    int recorded_ = 0;
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::string last_error_;
};

}  // namespace tessel::pdu::testing
