#include "echo_load.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace forward_bench {

namespace {

using Clock = std::chrono::steady_clock;
// A run that has not moved its bytes by then is reported as failed.
constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr std::size_t kChunk = 64 * 1024;

// The byte at `offset` of connection `index`'s stream: a wrong or shifted byte shows.
char pattern(std::size_t index, std::size_t offset) {
    return static_cast<char>((offset * 131 + index * 7 + (offset >> 12)) & 0xFF);
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

struct Echo {
    int fd = -1;
    std::vector<char> pending;  // read, not yet written back
    std::size_t sent = 0;
    bool eof = false;
};

struct Client {
    int fd = -1;
    std::size_t written = 0, read = 0;
};

class Load {
  public:
    explicit Load(int control) : control_(control) {}

    int run() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 1024) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 1;
        set_nonblocking(listener_);
        say("echo " + std::to_string(ntohs(a.sin_port)));
        for (;;) {
            const auto line = next_command();
            if (!line) return 0;
            std::istringstream in(*line);
            std::string verb;
            in >> verb;
            if (verb == "run") {
                unsigned port = 0;
                std::size_t count = 0;
                bytes_ = 0;
                in >> port >> count >> bytes_;
                say(open_all(static_cast<std::uint16_t>(port), count));
            } else if (verb == "close") {
                say(close_all());
            } else {
                return 0;
            }
        }
    }

  private:
    void say(const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(control_, line.data(), line.size());
    }

    std::optional<std::string> next_command() {
        for (;;) {
            const auto nl = input_.find('\n');
            if (nl != std::string::npos) {
                std::string line = input_.substr(0, nl);
                input_.erase(0, nl + 1);
                return line;
            }
            char buf[256];
            const ssize_t n = ::read(control_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            input_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::string open_all(std::uint16_t port, std::size_t count) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (std::size_t i = 0; i < count; ++i) {
            Client c;
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                return "fail connect: " + std::string(std::strerror(errno));
            set_nonblocking(c.fd);
            clients_.push_back(c);
        }
        const auto deadline = Clock::now() + kRunLimit;
        std::vector<char> chunk(kChunk);
        for (;;) {
            std::size_t done = 0;
            for (const auto& c : clients_) done += c.read == bytes_ ? 1 : 0;
            if (done == clients_.size()) return "open";
            if (Clock::now() > deadline) return "fail timeout: " + std::to_string(done) + " done";
            poll_round(true);
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                auto& c = clients_[i];
                while (c.written < bytes_) {
                    const std::size_t n = std::min(kChunk, bytes_ - c.written);
                    for (std::size_t k = 0; k < n; ++k) chunk[k] = pattern(i, c.written + k);
                    const ssize_t w = ::send(c.fd, chunk.data(), n, MSG_NOSIGNAL);
                    if (w < 0 && would_block()) break;
                    if (w <= 0) return "fail send: " + std::string(std::strerror(errno));
                    c.written += static_cast<std::size_t>(w);
                }
                while (c.read < bytes_) {
                    const ssize_t r = ::recv(c.fd, chunk.data(), chunk.size(), 0);
                    if (r < 0 && would_block()) break;
                    if (r <= 0) return "fail short read after " + std::to_string(c.read);
                    for (ssize_t k = 0; k < r; ++k) {
                        if (chunk[static_cast<std::size_t>(k)] !=
                            pattern(i, c.read + static_cast<std::size_t>(k)))
                            return "fail wrong byte at " + std::to_string(c.read + k);
                    }
                    c.read += static_cast<std::size_t>(r);
                }
            }
        }
    }

    std::string close_all() {
        for (auto& c : clients_) ::close(c.fd);
        clients_.clear();
        const auto deadline = Clock::now() + kRunLimit;
        while (!echoes_.empty()) {
            if (Clock::now() > deadline) return "fail the echo server saw no end";
            poll_round(false);
        }
        return "closed";
    }

    // One wait for anything to do, then the echo server's share of it.
    void poll_round(bool with_clients) {
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        for (const auto& e : echoes_) {
            const short ev = e.pending.size() > e.sent ? POLLOUT : POLLIN;
            fds.push_back({e.fd, ev, 0});
        }
        if (with_clients) {
            for (const auto& c : clients_) {
                short ev = POLLIN;
                if (c.written < bytes_) ev |= POLLOUT;
                fds.push_back({c.fd, ev, 0});
            }
        }
        ::poll(fds.data(), fds.size(), 100);
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            echoes_.push_back(Echo{fd, {}, 0, false});
        }
        for (auto& e : echoes_) serve(e);
        std::erase_if(echoes_, [](const Echo& e) {
            if (!e.eof || e.pending.size() > e.sent) return false;
            ::close(e.fd);
            return true;
        });
    }

    static void serve(Echo& e) {
        for (;;) {
            if (e.pending.size() > e.sent) {
                const ssize_t w = ::send(e.fd, e.pending.data() + e.sent, e.pending.size() - e.sent,
                                         MSG_NOSIGNAL);
                if (w < 0 && would_block()) return;
                if (w <= 0) {
                    e.eof = true;
                    e.pending.clear();
                    e.sent = 0;
                    return;
                }
                e.sent += static_cast<std::size_t>(w);
                continue;
            }
            if (e.eof) return;
            e.pending.resize(kChunk);
            e.sent = 0;
            const ssize_t r = ::recv(e.fd, e.pending.data(), e.pending.size(), 0);
            if (r < 0 && would_block()) {
                e.pending.clear();
                return;
            }
            if (r <= 0) {
                e.pending.clear();
                e.eof = true;
                return;
            }
            e.pending.resize(static_cast<std::size_t>(r));
        }
    }

    int control_;
    int listener_ = -1;
    std::string input_;
    std::size_t bytes_ = 0;
    std::vector<Client> clients_;
    std::vector<Echo> echoes_;
};

}  // namespace

EchoLoad::EchoLoad() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pair[0]);
        ::_exit(Load(pair[1]).run());
    }
    ::close(pair[1]);
    if (pid_ < 0) {
        ::close(pair[0]);
        return;
    }
    control_ = pair[0];
    // The first line announces the echo server.
    const auto hello = ask("");
    if (hello && hello->starts_with("echo "))
        echo_port_ = static_cast<std::uint16_t>(std::atoi(hello->c_str() + 5));
}

EchoLoad::~EchoLoad() {
    if (control_ >= 0) {
        (void)!::write(control_, "quit\n", 5);
        ::close(control_);
    }
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::optional<std::string> EchoLoad::ask(const std::string& line) {
    if (control_ < 0) return std::nullopt;
    if (!line.empty()) {
        const std::string out = line + "\n";
        if (::write(control_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            return std::nullopt;
    }
    std::string answer;
    char c = 0;
    while (::read(control_, &c, 1) == 1) {
        if (c == '\n') return answer;
        answer.push_back(c);
    }
    return std::nullopt;
}

}  // namespace forward_bench
