// The delay relay (see the header). Per connection, four threads: a reader and a writer for
// each direction, with a queue of timestamped chunks between them, so that a slow write never
// delays the timestamps of what is read meanwhile.
#include "support/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvarin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One read's worth; large enough that a bulk transfer is not split into many small chunks.
constexpr std::size_t kReadSize = 64 * 1024;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The relay must not add Nagle's delay to small chunks that the peers sent promptly.
void no_delay(int fd) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
};

// One direction's queue. `dead`: the writer gave up, so the reader must not wait for room.
struct Direction {
    std::deque<Chunk> chunks;
    std::size_t queued = 0;
    bool dead = false;
};

enum class TargetState { pending, open, failed };

struct Connection {
    int client = -1;
    std::atomic<int> target{-1};
    Clock::time_point accepted;
    std::mutex mutex;
    std::condition_variable changed;
    Direction up;    // client to target
    Direction down;  // target to client
    TargetState target_state = TargetState::pending;
    std::atomic<int> finished{0};
    std::vector<std::jthread> threads;

    ~Connection() {
        threads.clear();  // joins
        if (client >= 0) ::close(client);
        if (const int t = target.load(); t >= 0) ::close(t);
    }
    void cut() {
        ::shutdown(client, SHUT_RDWR);
        if (const int t = target.load(); t >= 0) ::shutdown(t, SHUT_RDWR);
    }
};

}  // namespace

struct DelayRelay::State {
    std::uint16_t target_port = 0;
    std::chrono::microseconds round_trip{0};
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> accepted{0};
    std::mutex mutex;  // guards connections
    std::list<std::unique_ptr<Connection>> connections;
    std::jthread acceptor;

    Clock::duration half() const { return round_trip / 2; }

    // Reads `fd` until its end, queueing each chunk due half a round trip later.
    void read_side(Connection& c, int fd, Direction& d) {
        std::vector<char> buffer(kReadSize);
        while (true) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            Chunk chunk{Clock::now() + half(), {}};
            if (n > 0) chunk.bytes.assign(buffer.data(), buffer.data() + n);
            std::unique_lock lock(c.mutex);
            c.changed.wait(lock, [&] { return d.queued < kMaxQueued || d.dead || stop; });
            if (d.dead || stop) return;
            d.queued += chunk.bytes.size();
            d.chunks.push_back(std::move(chunk));
            c.changed.notify_all();
            if (n <= 0) return;
        }
    }

    // Writes each chunk of `d` to `fd` when it is due; the end becomes a half-close.
    void write_side(Connection& c, int fd, Direction& d) {
        while (true) {
            std::unique_lock lock(c.mutex);
            c.changed.wait(lock, [&] { return !d.chunks.empty() || stop; });
            if (stop) return;
            const auto due = d.chunks.front().due;
            // Only the front can be due first: chunks are queued in the order read.
            c.changed.wait_until(lock, due, [&] { return stop.load(); });
            if (stop) return;
            Chunk chunk = std::move(d.chunks.front());
            d.chunks.pop_front();
            d.queued -= chunk.bytes.size();
            c.changed.notify_all();
            lock.unlock();
            if (chunk.bytes.empty()) {
                ::shutdown(fd, SHUT_WR);
                return;
            }
            if (!write_all(fd, chunk.bytes.data(), chunk.bytes.size())) {
                c.cut();
                lock.lock();
                d.dead = true;
                c.changed.notify_all();
                return;
            }
        }
    }

    // The client-to-target writer first opens the target, when the handshake would be done.
    void up_side(Connection& c) {
        {
            std::unique_lock lock(c.mutex);
            c.changed.wait_until(lock, c.accepted + round_trip + half(),
                                 [&] { return stop.load(); });
            if (stop) return;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_port);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok) no_delay(fd);
        if (!ok && fd >= 0) ::close(fd);
        {
            std::lock_guard lock(c.mutex);
            if (ok) c.target = fd;
            c.target_state = ok ? TargetState::open : TargetState::failed;
            if (!ok) c.up.dead = true;
            c.changed.notify_all();
        }
        if (!ok) {
            ::shutdown(c.client, SHUT_RDWR);
            return;
        }
        // The relay may be stopping: cut() may have run before the target existed.
        if (stop) return;
        write_side(c, fd, c.up);
    }

    void down_side(Connection& c) {
        std::unique_lock lock(c.mutex);
        c.changed.wait(lock, [&] { return c.target_state != TargetState::pending || stop; });
        const bool open = c.target_state == TargetState::open && !stop;
        lock.unlock();
        if (open) read_side(c, c.target, c.down);
    }

    void start(std::unique_ptr<Connection> owned) {
        Connection& c = *owned;
        auto done = [&c] { ++c.finished; };
        c.threads.emplace_back([this, &c, done] {
            read_side(c, c.client, c.up);
            done();
        });
        c.threads.emplace_back([this, &c, done] {
            up_side(c);
            done();
        });
        c.threads.emplace_back([this, &c, done] {
            down_side(c);
            done();
        });
        c.threads.emplace_back([this, &c, done] {
            write_side(c, c.client, c.down);
            done();
        });
        std::lock_guard lock(mutex);
        // Reap connections whose threads have all ended, so a long benchmark does not pile up
        // threads and descriptors.
        connections.remove_if([](const auto& old) { return old->finished == 4; });
        connections.push_back(std::move(owned));
    }

    void accept_loop() {
        while (!stop) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down by the destructor
            }
            if (stop) {
                ::close(fd);
                return;
            }
            no_delay(fd);
            ++accepted;
            auto c = std::make_unique<Connection>();
            c->client = fd;
            c->accepted = Clock::now();
            start(std::move(c));
        }
    }
};

DelayRelay::DelayRelay(std::uint16_t target_port, std::chrono::microseconds round_trip)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.target_port = target_port;
    s.round_trip = round_trip;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listener < 0) return;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.listener, 64) != 0 ||
        ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s.listener);
        s.listener = -1;
        return;
    }
    s.port = ntohs(a.sin_port);
    s.acceptor = std::jthread([&s] { s.accept_loop(); });
}

DelayRelay::~DelayRelay() {
    State& s = *state_;
    s.stop = true;
    if (s.listener >= 0) {
        // On Linux, shutting down a listening socket wakes a thread blocked in accept.
        ::shutdown(s.listener, SHUT_RDWR);
        if (s.acceptor.joinable()) s.acceptor.join();
        ::close(s.listener);
    }
    std::lock_guard lock(s.mutex);
    for (auto& c : s.connections) {
        {
            std::lock_guard inner(c->mutex);
            c->changed.notify_all();
        }
        c->cut();
    }
    s.connections.clear();
}

bool DelayRelay::started() const {
    return state_->port != 0;
}
std::uint16_t DelayRelay::port() const {
    return state_->port;
}
std::chrono::microseconds DelayRelay::round_trip() const {
    return state_->round_trip;
}
std::size_t DelayRelay::accepted() const {
    return state_->accepted;
}

}  // namespace tolvarin::testing
