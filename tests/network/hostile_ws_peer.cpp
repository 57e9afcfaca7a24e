/*
 * Runs a one-connection WebSocket server on its own thread, using plain sockets, poll and
 * hand-built frames. The constructor opens the listener and starts `serve`, which reads the HTTP
 * request, answers it, then collects the client's bytes until `close_in` finds a close frame or
 * `read_more` gives up. The outcome crosses to the test's thread through a promise and its future,
 * which `close_code` waits on. Each way out of `serve`, and the constructor's failure branch,
 * fulfils that promise exactly once, since a second `set_value` would throw.
 */
#include "hostile_ws_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pure/base64.hpp"

namespace tolvarin::testing {
namespace {

// RFC 6455, 1.3: the key's answer is over the key and this GUID.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// One deadline for the reads, counted from the start of `serve`, so time spent waiting for the
// connection shortens what is left for them.
constexpr auto kServeLimit = std::chrono::seconds(20);

// Reads what arrives within the time left; false at the end of the stream or the limit.
bool read_more(int fd, std::string& into, std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none. A negative value
    // must not reach `poll`, which would take it as no timeout.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Header names match in any case, but the key is cut from the untouched line because base64 is
// case-sensitive. If the header is repeated the last one wins; if it is absent the digest covers
// the GUID alone.
std::string accept_value(const std::string& request) {
    std::string key;
    std::size_t at = 0;
    while (at < request.size()) {
        const auto end = request.find("\r\n", at);
        std::string line = request.substr(at, end - at);
        at = end == std::string::npos ? request.size() : end + 2;
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with("sec-websocket-key:")) {
            key = line.substr(line.find(':') + 1);
            while (!key.empty() && key.front() == ' ') key.erase(0, 1);
        }
    }
    const std::string text = key + std::string(kAcceptGuid);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr);
    return util::base64_encode(std::span<const std::uint8_t>(digest.data(), len));
}

// RFC 6455, 7.4.1: the code that stands for a close frame without one.
constexpr int kNoStatus = 1005;

// The close code of the first close frame in the client's bytes (client frames are masked);
// nothing while none has come whole.
std::optional<int> close_in(const std::string& s) {
    // Parsing restarts at the first byte on every call, so the caller can simply append to the
    // buffer and ask again.
    std::size_t at = 0;
    while (s.size() - at >= 2) {
        const auto b0 = static_cast<std::uint8_t>(s[at]);
        const auto b1 = static_cast<std::uint8_t>(s[at + 1]);
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7f;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (s.size() - at < header + extra) return std::nullopt;
        if (extra > 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(s[at + header + i]);
            header += extra;
        }
        const bool masked = (b1 & 0x80) != 0;
        const std::size_t key_at = at + header;
        if (masked) header += 4;
        // An incomplete frame, even a close frame whose header has arrived, gives nothing until
        // its whole payload is there.
        if (s.size() - at < header + length) return std::nullopt;
        if ((b0 & 0x0f) == 0x8) {
            if (length < 2) return kNoStatus;
            std::array<std::uint8_t, 2> code{};
            for (std::size_t i = 0; i < 2; ++i) {
                // Payload byte i is masked with key byte i mod 4, so the first two need only the
                // first two key bytes. Unmasked bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
                const auto mask = masked ? static_cast<std::uint8_t>(s[key_at + i]) : 0;
                code[i] = static_cast<std::uint8_t>(s[at + header + i]) ^ mask;
            }
            return (code[0] << 8) | code[1];
        }
        at += header + length;
    }
    return std::nullopt;
}

}  // namespace

// `length` is written as given and never compared with `payload`, so a header can announce far
// more than follows. A length of 300 becomes 126, 0x01, 0x2C.
std::string server_frame(std::uint8_t opcode, std::uint64_t length, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (length < 126) {
        out.push_back(static_cast<char>(length));
    } else if (length < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return out + payload;
}

HostileWsPeer::HostileWsPeer(std::string after_upgrade) : after_upgrade_(std::move(after_upgrade)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is zero, so the kernel picks one at `bind` and `getsockname` reads it back.
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "the hostile WebSocket peer cannot listen";
        close_.set_value(std::nullopt);
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HostileWsPeer::~HostileWsPeer() {
    // The join comes first because `serve` uses the listener and the members; it can hold the
    // destructor until the serve limit when no client connects.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void HostileWsPeer::serve() {
    const auto end = std::chrono::steady_clock::now() + kServeLimit;
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kServeLimit.count() * 1000)) <= 0) {
        close_.set_value(std::nullopt);
        return;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        close_.set_value(std::nullopt);
        return;
    }
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && read_more(fd, request, end)) {
    }
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_value(request) + "\r\n\r\n" + after_upgrade_;
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    std::string from_client;
    std::optional<int> found;
    while (!(found = close_in(from_client)) && read_more(fd, from_client, end)) {
    }
    ::close(fd);
    close_.set_value(found);
}

// `get` empties the future, so a result can be collected once; a call that timed out leaves it
// intact and may be repeated.
std::optional<int> HostileWsPeer::close_code(std::chrono::milliseconds limit) {
    if (close_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return close_future_.get();
}

}  // namespace tolvarin::testing
