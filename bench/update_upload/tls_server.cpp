// The benchmark's HTTPS server (see tls_server.hpp): one thread per connection, requests in
// turn on each (keep-alive), bodies read through one large buffer.
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuffer = 256 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kSendPiece = 256 * 1024;

bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads from one TLS connection through a buffer.
class Reader {
  public:
    explicit Reader(SSL* ssl) : ssl_(ssl), buf_(kBuffer) {}

    // Bytes arrived but not consumed.
    [[nodiscard]] std::size_t available() const { return end_ - pos_; }

    bool fill() {
        if (pos_ == end_) pos_ = end_ = 0;
        if (end_ == buf_.size()) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        const int n = SSL_read(ssl_, buf_.data() + end_, static_cast<int>(buf_.size() - end_));
        if (n <= 0) return false;
        end_ += static_cast<std::size_t>(n);
        return true;
    }

    // One line without its CRLF; nothing at the end of the stream or past kMaxHead.
    std::optional<std::string> line() {
        for (;;) {
            const std::string_view have(buf_.data() + pos_, end_ - pos_);
            if (auto at = have.find("\r\n"); at != std::string_view::npos) {
                std::string out(have.substr(0, at));
                pos_ += at + 2;
                return out;
            }
            if (have.size() > kMaxHead || !fill()) return std::nullopt;
        }
    }

    // Throws `n` bytes away.
    bool skip(std::uint64_t n) {
        while (n > 0) {
            if (available() == 0 && !fill()) return false;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, available()));
            pos_ += take;
            n -= take;
        }
        return true;
    }

  private:
    SSL* ssl_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

bool send_all(SSL* ssl, const char* data, std::size_t n) {
    while (n > 0) {
        const int piece = static_cast<int>(std::min(n, kSendPiece));
        const int w = SSL_write(ssl, data, piece);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool send_text(SSL* ssl, std::string_view text) {
    return send_all(ssl, text.data(), text.size());
}

}  // namespace

TlsServer::TlsServer(std::string host) : host_(std::move(host)) {
    fs::create_directories(files_dir());
    const fs::path key = dir_.path() / "key.pem";
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        host_ + " -addext subjectAltName=IP:" + host_ + " -keyout " + key.string() + " -out " +
        cert_file().string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        return;
    }
    ctx_ = ctx;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    started_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    if (listener_ >= 0) ::close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
}

TlsServer::Upload TlsServer::last_upload() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void TlsServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
        }
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsServer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    Reader in(ssl);
    for (bool more = true; more;) {
        auto request = in.line();
        if (!request) break;
        std::optional<std::uint64_t> length;
        bool chunked = false;
        bool expect_continue = false;
        for (;;) {
            auto header = in.line();
            if (!header) {
                more = false;
                break;
            }
            if (header->empty()) break;
            const auto colon = header->find(':');
            if (colon == std::string::npos) continue;
            const std::string_view name = trim(std::string_view(*header).substr(0, colon));
            const std::string_view value = trim(std::string_view(*header).substr(colon + 1));
            if (ieq(name, "content-length")) {
                std::uint64_t v = 0;
                std::from_chars(value.data(), value.data() + value.size(), v);
                length = v;
            } else if (ieq(name, "transfer-encoding") && ieq(value, "chunked")) {
                chunked = true;
            } else if (ieq(name, "expect") && ieq(value, "100-continue")) {
                expect_continue = true;
            }
        }
        if (!more) break;
        const std::string_view line = *request;
        if (line.starts_with("GET /files/")) {
            const auto end = line.find(' ', 4);
            const std::string name(line.substr(11, end - 11));
            const fs::path path = files_dir() / fs::path(name).filename();
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st{};
            if (file < 0 || ::fstat(file, &st) != 0) {
                if (file >= 0) ::close(file);
                more = send_text(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const auto size = static_cast<std::size_t>(st.st_size);
            void* map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0) : nullptr;
            ::close(file);
            more =
                send_text(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                   "\r\n\r\n") &&
                (size == 0 || (map != MAP_FAILED && send_all(ssl, static_cast<char*>(map), size)));
            if (map != nullptr && map != MAP_FAILED) ::munmap(map, size);
            continue;
        }
        if (line.starts_with("PUT ")) {
            // Clients that ask wait for this (libcurl up to a second) before the body.
            if (expect_continue && !send_text(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) break;
            Upload up;
            up.chunked = chunked;
            if (chunked) {
                for (;;) {
                    auto size_line = in.line();
                    if (!size_line) {
                        more = false;
                        break;
                    }
                    std::uint64_t n = 0;
                    std::from_chars(size_line->data(), size_line->data() + size_line->size(), n,
                                    16);
                    if (n == 0) {
                        // Trailer lines up to the empty one.
                        for (auto t = in.line(); t && !t->empty(); t = in.line()) {
                        }
                        break;
                    }
                    if (!in.skip(n + 2)) {
                        more = false;
                        break;
                    }
                    up.total += n;
                    up.max_chunk = std::max(up.max_chunk, n);
                }
            } else if (length) {
                more = in.skip(*length);
                up.total = *length;
            }
            if (!more) break;
            {
                std::lock_guard lock(mutex_);
                last_ = up;
            }
            more = send_text(ssl, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        more = send_text(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    {
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }
}

}  // namespace bench
