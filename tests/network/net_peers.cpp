#include "net_peers.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

HttpServer::HttpServer() {
    if (!have_program("python3", "python3")) return;
    if (!write_file(dir_.path() / "hello.txt", kBody)) return;
    port_ = free_port();
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", dir_.path().string(), std::to_string(port_)},
        dir_.path() / "http.log");
    started_ = wait_port(port_, std::chrono::seconds(20));
    if (!started_) ADD_FAILURE() << "python3 http.server did not listen";
}

namespace {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

EchoServer::EchoServer(std::string greeting) : greeting_(std::move(greeting)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stop_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

void EchoServer::serve(int fd) {
    if (!greeting_.empty()) (void)!::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(fd, SHUT_WR);
}

EchoServer::~EchoServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
}

std::optional<Exchange> exchange(std::uint16_t port, const std::string& bytes, bool end_writing,
                                 std::chrono::milliseconds limit) {
    const int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    Exchange ex;
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (end_writing) ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ex.closed_by_peer = true;
            break;
        }
        ex.received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ex;
}

bool refuses(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

CurlResult curl(const std::vector<std::string>& args) {
    CurlResult r;
    if (!have_program("curl", "curl")) return r;
    TempDir dir;
    std::vector<std::string> argv{
        "curl", "-s", "-S", "--max-time", "20", "-o", (dir.path() / "body").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    r.code = run_program(argv, dir.path() / "curl.log", std::chrono::seconds(30));
    r.body = read_file(dir.path() / "body");
    return r;
}

}  // namespace tolvarin::testing
