// The blocking test transport (see the header).
#include "support/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace tessel::connector::testing {

Transport::Transport(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Transport::~Transport() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string Transport::local_address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

bool Transport::upgrade() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
}

bool Transport::send(core::Bytes bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n =
            ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                 : static_cast<int>(
                       ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0) {
            last_error_ = "send failed";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> Transport::read_frame(const PduSizeHint& hint) {
    for (;;) {
        auto size = hint.frame_size(buffer_);
        if (!size) {
            last_error_ = size.error().to_string();
            return std::nullopt;
        }
        if (*size && (*size)->length > 0 && buffer_.size() >= (*size)->length) {
            const auto n = static_cast<std::ptrdiff_t>((*size)->length);
            std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + n);
            buffer_.erase(buffer_.begin(), buffer_.begin() + n);
            return frame;
        }
        if (*size && (*size)->length == 0) {
            last_error_ = "frame of length 0";
            return std::nullopt;
        }
        std::uint8_t chunk[4096];
        const int got = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                             : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
        if (got <= 0) {
            last_error_ = "read ended (" + std::to_string(got) + ", errno " +
                          std::to_string(errno) + ") with " + std::to_string(buffer_.size()) +
                          " bytes buffered";
            return std::nullopt;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
}

}  // namespace tessel::connector::testing
