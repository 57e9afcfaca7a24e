#include "conn/ssh/engine/actor.hpp"

#include "conn/ssh/engine/channel_record.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <libssh/server.h>
#include <openssl/crypto.h>  // ssh_send_keepalive is declared here

#include "platform/fd_io.hpp"
#include "platform/socket_options.hpp"

namespace tolvarin::conn::ssh::actor {

namespace {
constexpr std::size_t kBufferLimit = 256 * 1024;
// One read's size: a buffer's room up to its limit, in one call where the descriptor has it.
constexpr std::size_t kChunk = 32 * 1024;
// Bytes for the server read from the user ahead of the channel's window: enough to send at
// once when the window opens, little enough that a small request written behind data does
// not wait long in this queue.
constexpr std::size_t kAheadOfWindow = 64 * 1024;
// What a hop's channels together may hand libssh in one round while its output is flowing.
// libssh queues every byte written to a channel (up to the server's window, megabytes per
// channel) until its socket takes it, and its queue never shrinks: with many channels
// writing at once it grew past 100 MB. Nothing is written while libssh still holds output.
constexpr std::size_t kWriteBudget = kBufferLimit;
// Blocks from this size on are mapped directly (PumpMemory).
constexpr std::size_t kMapAt = 64 * 1024;
// A drained queue keeps a block up to this size for the next burst; a larger one (a window's
// worth that a slow reader left behind) goes back at once.
constexpr std::size_t kKeepCapacity = 2 * kBufferLimit;

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// The actor thread's landing block for one read. Reads go here first and on to the other side
// at once; only what that side does not take is queued. Null when no memory could be had.
char* scratch(std::size_t n) {
    thread_local PumpMemory block;
    if (block.size() < n) block = PumpMemory(std::max(n, kBufferLimit));
    return block.get();
}

std::span<const std::byte> bytes_at(const char* p, std::size_t n) {
    return std::as_bytes(std::span(p, n));
}
std::span<std::byte> room_at(char* p, std::size_t n) {
    return std::as_writable_bytes(std::span(p, n));
}

// Hands n bytes at p on to `fd`: straight to it while nothing waits ahead of them, the rest
// queued. False on a hard error of the descriptor.
bool deliver(int fd, ByteQueue& queue, const char* p, std::size_t n) {
    std::size_t sent = 0;
    if (queue.empty() && fd >= 0) {
        const auto k = platform::write_ready(fd, bytes_at(p, n));
        if (!k) return false;
        sent = *k;
    }
    if (sent < n) queue.append(p + sent, n - sent);
    return true;
}

// What the hop's channels may write into libssh this round.
std::size_t write_budget(const HopState& hop) {
    if (hop.session && (ssh_get_poll_flags(hop.session) & SSH_WRITE_PENDING) != 0) return 0;
    return kWriteBudget;
}

// Writes what the descriptor takes: 0, or the errno of a hard error.
int flush_to_fd(int fd, ByteQueue& buf, bool& moved) {
    if (buf.empty()) return 0;
    const auto n = platform::write_ready(fd, bytes_at(buf.data(), buf.size()));
    if (!n) return n.error().code;
    if (*n > 0) {
        buf.consume(*n);
        moved = true;
    }
    return 0;
}

// How a fill from a descriptor ended: at the limit or with the descriptor drained (neither
// set), at the end of the stream, or on a hard error (its errno).
struct FillEnd {
    bool eof = false;
    int error = 0;
};

// Whether a read found nothing waiting (the only TimedOut of read_ready).
bool nothing_waiting(const platform::SysError& e) {
    return e.kind == platform::SysErrorKind::TimedOut;
}

// Reads what the descriptor has into `buf`, up to `limit` bytes buffered.
FillEnd fill_from_fd(int fd, ByteQueue& buf, std::size_t limit, bool& moved) {
    while (buf.size() < limit) {
        const std::size_t room = limit - buf.size();
        const auto n = platform::read_ready(fd, room_at(buf.prepare(room), room));
        if (!n) return {false, nothing_waiting(n.error()) ? 0 : n.error().code};
        if (*n == 0) return {true, 0};
        buf.commit(*n);
        moved = true;
        if (*n < room) return {};  // drained: the next read would only say so
    }
    return {};
}

}  // namespace

PumpMemory::PumpMemory(std::size_t bytes) {
    if (bytes >= kMapAt) {
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<char*>(p);
    } else {
        data_ = new char[bytes];  // NOLINT(cppcoreguidelines-owning-memory): not zeroed
    }
    size_ = bytes;
}

PumpMemory::~PumpMemory() {
    if (!data_) return;
    if (size_ >= kMapAt) {
        ::munmap(data_, size_);
    } else {
        delete[] data_;  // NOLINT(cppcoreguidelines-owning-memory)
    }
}

PumpMemory& PumpMemory::operator=(PumpMemory&& other) noexcept {
    if (this != &other) {
        PumpMemory gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

char* ByteQueue::prepare(std::size_t n) {
    const std::size_t cap = buf_.size();
    if (cap - tail_ >= n) return buf_.get() + tail_;
    const std::size_t used = size();
    if (cap >= used + n && head_ > 0) {
        std::memmove(buf_.get(), buf_.get() + head_, used);
    } else {
        PumpMemory grown(std::max(cap * 2, used + n));
        if (!grown.get()) throw std::bad_alloc();
        if (used > 0) std::memcpy(grown.get(), buf_.get() + head_, used);
        buf_ = std::move(grown);
    }
    head_ = 0;
    tail_ = used;
    return buf_.get() + tail_;
}

void ByteQueue::consume(std::size_t n) {
    head_ += n;
    if (head_ != tail_) return;
    head_ = tail_ = 0;
    if (buf_.size() > kKeepCapacity) buf_ = PumpMemory();
}

void ByteQueue::append(const char* p, std::size_t n) {
    // An empty view may have no data pointer at all, which memcpy must not see.
    if (n == 0) return;
    std::memcpy(prepare(n), p, n);
    commit(n);
}

void ByteQueue::prepend(const char* p, std::size_t n) {
    if (n == 0) return;
    if (head_ >= n) {
        head_ -= n;
        std::memcpy(buf_.get() + head_, p, n);
        return;
    }
    const std::size_t used = size();
    PumpMemory joined(std::max(buf_.size(), used + n));
    if (!joined.get()) throw std::bad_alloc();
    std::memcpy(joined.get(), p, n);
    if (used > 0) std::memcpy(joined.get() + n, buf_.get() + head_, used);
    buf_ = std::move(joined);
    head_ = 0;
    tail_ = used + n;
}

void send_keepalive_request(ssh_session session) {
    // keepalive@openssh.com wanting a reply; libssh leaves the session's one global-request
    // state pending until the reply comes.
    ssh_send_keepalive(session);
}

std::optional<int> channel_exit_status(ssh_channel channel) {
    // libssh keeps the code at UINT32_MAX until an exit-status arrives; an exit-signal alone
    // also counts as an exit state there.
    std::uint32_t code = std::numeric_limits<std::uint32_t>::max();
    if (ssh_channel_get_exit_state(channel, &code, nullptr, nullptr) != SSH_OK) return std::nullopt;
    if (code > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(code);
}

bool global_request_answered(ssh_session session) {
    // While a global request is pending, this public call does not send a request of its own:
    // it reports the pending one (again while it waits, done once the reply came) and clears
    // the state.
    return ssh_channel_cancel_forward(session, nullptr, 0) != SSH_AGAIN;
}

namespace {

// Every live actor, so that the process can stop them all before it ends: a graceful
// disconnect may still be running on an actor thread when main returns, and libssh and
// OpenSSL free their global state at exit.
std::mutex g_live_mutex;
std::vector<std::weak_ptr<Actor>>& live_actors() {
    static auto* live = new std::vector<std::weak_ptr<Actor>>();  // NOLINT: outlives exit handlers
    return *live;
}

// Actor threads still running, counted apart from the list: an actor whose last owner let go
// on its own thread is no longer in the list, and its thread frees it and ends by itself, a
// graceful disconnect perhaps still under way.
struct RunningThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};
RunningThreads& running_threads() {
    static auto* running = new RunningThreads();  // NOLINT: outlives exit handlers
    return *running;
}
thread_local bool t_on_actor_thread = false;
// How long the end of the process waits for such threads before it goes on.
constexpr auto kExitWait = std::chrono::seconds(5);

}  // namespace

void stop_all_actors() {
    std::vector<std::shared_ptr<Actor>> actors;
    {
        std::lock_guard lock(g_live_mutex);
        for (auto& weak : live_actors()) {
            if (auto actor = weak.lock()) actors.push_back(std::move(actor));
        }
        live_actors().clear();
    }
    for (auto& actor : actors) actor->stop_and_join();
    // The process may end on an actor thread: that one is not waited for.
    auto& running = running_threads();
    std::unique_lock lock(running.mutex);
    const int self = t_on_actor_thread ? 1 : 0;
    (void)running.ended.wait_for(lock, kExitWait, [&] { return running.count <= self; });
}

std::shared_ptr<Actor> Actor::make(std::string name) {
    // Registered after libssh initialised the crypto library, so it runs before that
    // library's own exit handler.
    static const bool registered = [] {
        OPENSSL_init_crypto(0, nullptr);
        return std::atexit(stop_all_actors) == 0;
    }();
    (void)registered;
    // The last owner may let go on the actor thread itself (a step holding the last
    // reference): the thread then frees the actor when its loop has ended, never while the
    // loop is still running on it.
    auto actor = std::shared_ptr<Actor>(new Actor(std::move(name)), [](Actor* a) {
        if (a->on_actor_thread()) {
            a->free_on_exit_ = true;
            a->stop_ = true;
        } else {
            delete a;  // NOLINT(cppcoreguidelines-owning-memory)
        }
    });
    std::lock_guard lock(g_live_mutex);
    auto& live = live_actors();
    std::erase_if(live, [](const std::weak_ptr<Actor>& w) { return w.expired(); });
    live.push_back(actor);
    return actor;
}

Actor::Actor(std::string name) : name_(std::move(name)) {
    // Without one the actor still runs, on its poll timeouts alone.
    if (auto made = platform::WakeEvent::make()) wake_ = std::move(*made);
    {
        std::lock_guard lock(running_threads().mutex);
        ++running_threads().count;
    }
    thread_ = std::thread([this] {
        t_on_actor_thread = true;
        loop();
        if (free_on_exit_) delete this;  // NOLINT(cppcoreguidelines-owning-memory)
        auto& running = running_threads();
        std::lock_guard lock(running.mutex);
        --running.count;
        running.ended.notify_all();
    });
    thread_id_ = thread_.get_id();
}

void Actor::stop_and_join() {
    stop_ = true;
    wake();
    std::lock_guard lock(join_mutex_);
    if (!thread_.joinable()) return;
    if (on_actor_thread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

Actor::~Actor() {
    stop_and_join();
}

void Actor::wake() {
    wake_.signal();
}

void Actor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    wake();
}

void Actor::run_op(std::function<bool()> step) {
    post([this, step = std::move(step)]() mutable {
        if (!step()) ops_.push_back(std::move(step));
    });
}

void Actor::start_op(std::function<bool()> step) {
    if (!step()) ops_.push_back(std::move(step));
}

void Actor::add_listener(std::shared_ptr<Listener> listener) {
    listeners_.push_back(std::move(listener));
}

void Actor::loop() {
    // A proxy command that exits leaves a pipe without reader: writes then fail with EPIPE
    // instead of ending the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (!stop_) run_once(ops_.empty() ? 200 : 5);
    // Release every libssh object on this thread.
    ops_.clear();
    listeners_.clear();
    {
        std::lock_guard lock(mutex_);
        posted_.clear();
    }
    for (auto& hop : hops_) {
        for (auto& ch : hop->channels) ch->release();
        hop->channels.clear();
    }
    // Inner hops first: their tunnels are channels of the outer ones.
    for (auto it = hops_.rbegin(); it != hops_.rend(); ++it) (*it)->release();
    hops_.clear();
}

void Actor::run_once(int timeout_ms) {
    auto& fds = poll_fds_;
    fds.clear();
    fds.push_back({wake_.fd(), POLLIN, 0});
    // Listeners come right after the wake descriptor, in their order.
    const auto now = Clock::now();
    for (auto& l : listeners_) {
        if (l->paused_until && now >= *l->paused_until) l->paused_until.reset();
        const bool polled = !l->closed && l->fd && !l->paused_until;
        fds.push_back({polled ? l->fd.get() : -1, POLLIN, 0});
        if (l->paused_until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*l->paused_until - now)
                    .count();
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, timeout_ms));
        }
    }
    for (auto& hop : hops_) {
        if (hop->closed) continue;
        // An ended session's descriptor may be closed (or at end of stream for good).
        if (hop->lib_fd >= 0 && !hop->ended->load()) {
            // libssh hands a packet to its socket only when a poll of its own reports the socket
            // writable, so output queued while the socket pair was full stays in libssh until
            // the pair drains: wait for that too. The flag is also set after any write that
            // emptied the queue; the poll that follows clears it, so it costs one wake-up,
            // never a spin. Only where the rounds below poll the session, which clears it.
            short ev = POLLIN;
            if (hop->session && hop->event && !hop->closed &&
                (ssh_get_poll_flags(hop->session) & SSH_WRITE_PENDING) != 0)
                ev |= POLLOUT;
            fds.push_back({hop->lib_fd, ev, 0});
        }
        if (hop->pump_fd) {
            short ev = 0;
            if (hop->down.size() < kBufferLimit && !hop->down_eof) ev |= POLLIN;
            if (!hop->up.empty()) ev |= POLLOUT;
            if (ev) fds.push_back({hop->pump_fd.get(), ev, 0});
        }
        if (hop->fds.read_fd() >= 0 && hop->up.size() < kBufferLimit && !hop->up_eof) {
            fds.push_back({hop->fds.read_fd(), POLLIN, 0});
        }
        if (hop->fds.write_fd() >= 0 && !hop->down.empty())
            fds.push_back({hop->fds.write_fd(), POLLOUT, 0});
        // The user's data is read only when it can go on to libssh at once (see pump).
        const bool writable = write_budget(*hop) > 0;
        for (auto& ch : hop->channels) {
            if (ch->closed) continue;
            short ev = 0;
            if (!ch->user_eof && ch->to_server.empty() && writable) ev |= POLLIN;
            if (!ch->to_user.empty()) ev |= POLLOUT;
            if (ev && ch->data_fd) fds.push_back({ch->data_fd.get(), ev, 0});
            if (ch->err_fd && !ch->to_user_err.empty())
                fds.push_back({ch->err_fd.get(), POLLOUT, 0});
            if (ch->record_fd && !ch->records.empty())
                fds.push_back({ch->record_fd.get(), POLLOUT, 0});
        }
    }
    // The first-byte deadline wakes the loop in time.
    for (auto& hop : hops_) {
        if (hop->first_byte_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *hop->first_byte_deadline - Clock::now())
                            .count();
            timeout_ms = static_cast<int>(
                std::max<std::int64_t>(0, std::min<std::int64_t>(timeout_ms, left + 1)));
        }
    }
    ::poll(fds.data(), fds.size(), timeout_ms);
    if (fds[0].revents != 0) wake_.drain();
    // New connections first: their channel opens then go out with this wake-up's rounds.
    // An accept may add ops, never listeners, so the indexes still hold.
    const std::size_t listening = listeners_.size();
    for (std::size_t i = 0; i < listening; ++i) {
        auto& l = *listeners_[i];
        if (fds[1 + i].revents != 0 && !l.closed && l.on_ready) l.on_ready(*this, l);
    }

    auto& posted = running_;
    // What ran is released before this returns (a step may hold the last reference to
    // something, even to the actor), as a vector of this scope would be.
    struct Release {
        std::vector<std::function<void()>>& posted;
        std::vector<std::function<bool()>>& ops;
        ~Release() {
            posted.clear();
            ops.clear();
        }
    } release{posted, ops_running_};
    {
        std::lock_guard lock(mutex_);
        posted.swap(posted_);
    }
    for (auto& fn : posted) fn();

    bool moved = true;
    for (int round = 0; moved && round < 16; ++round) {
        moved = false;
        for (std::size_t i = 0; i < hops_.size(); ++i) {
            auto hop = hops_[i];
            if (hop->pump()) moved = true;
            if (hop->session && hop->event && !hop->closed && !hop->ended->load())
                ssh_event_dopoll(hop->event, 0);
            std::size_t budget = write_budget(*hop);
            const std::size_t channels = hop->channels.size();
            for (std::size_t k = 0; k < channels; ++k) {
                if (hop->channels[(hop->channel_turn + k) % channels]->pump(budget)) moved = true;
            }
            ++hop->channel_turn;
            if (hop->pump()) moved = true;
        }
        // Ops run after the sessions took their packets in. One that finished may have let
        // bytes through (an opened channel), which the next round moves.
        auto& ops = ops_running_;
        ops.clear();
        ops.swap(ops_);
        for (auto& op : ops) {
            if (!op()) {
                ops_.push_back(std::move(op));
            } else {
                moved = true;
            }
        }
        ops.clear();
        // Ops posted meanwhile.
        {
            std::lock_guard lock(mutex_);
            posted.clear();
            posted.swap(posted_);
        }
        for (auto& fn : posted) {
            fn();
            moved = true;
        }
        if (stop_) return;
    }
    for (std::size_t i = 0; i < hops_.size(); ++i) hops_[i]->keepalive_tick(*this);
    std::erase_if(listeners_, [](const std::shared_ptr<Listener>& l) { return l->closed; });
    // Drop channels and hops whose owners let go.
    for (auto& hop : hops_) {
        std::erase_if(hop->channels, [](const std::shared_ptr<ChannelState>& ch) {
            if (ch->user_gone || ch->closed) {
                if (ch->user_gone) {
                    ch->release();
                    return true;
                }
            }
            return false;
        });
    }
}

// ---- TransportFds -----------------------------------------------------------------------

TransportFds::TransportFds(FdTransport fds)
    : in_(std::move(fds.in)), out_(std::move(fds.out)), write_open_(in_ || out_) {}

int TransportFds::write_fd() const {
    if (!write_open_) return -1;
    return out_ ? out_.get() : in_.get();
}

void TransportFds::end_write() {
    if (!write_open_) return;
    write_open_ = false;
    if (out_) {
        out_.reset();  // a pipe ends only by closing it
    } else {
        platform::shut_write(in_.get());
    }
}

void TransportFds::reset() {
    write_open_ = false;
    out_.reset();
    in_.reset();
}

// ---- HopState ---------------------------------------------------------------------------

HopState::~HopState() {
    release();
}

void HopState::detach_channels() {
    for (auto& ch : channels) ch->release();
    channels.clear();
    if (!owner) return;
    for (auto& other : owner->hops()) {
        if (other.get() == this || other->via.get() != this || !other->via_channel) continue;
        if (session && !channels_freed) ssh_channel_free(other->via_channel);
        other->via_channel = nullptr;
        other->up_eof = true;
    }
}

void HopState::release() {
    detach_channels();
    owner = nullptr;
    if (event) {
        if (session) ssh_event_remove_session(event, session);
        ssh_event_free(event);
        event = nullptr;
    }
    if (session) {
        ssh_free(session);  // closes lib_fd
        session = nullptr;
        lib_fd = -1;
    }
    // Never handed to a session (it failed before ssh_new): still ours to close.
    platform::OwnedFd(std::exchange(lib_fd, -1)).reset();
    pump_fd.reset();
    fds.reset();
    if (via_channel) {
        if (via && via->session && !via->channels_freed) {
            ssh_channel_close(via_channel);
            ssh_channel_free(via_channel);
        }
        via_channel = nullptr;
    }
    via.reset();
    closed = true;
}

bool HopState::pump() {
    if (!pump_fd) return false;
    bool moved = false;
    const auto mark_rx = [this] {
        first_byte_deadline.reset();
        last_rx_ticks.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    };
    // Server to libssh.
    if (!up_eof && up.size() < kBufferLimit) {
        if (fds.read_fd() >= 0) {
            bool got = false;
            const FillEnd end = fill_from_fd(fds.read_fd(), up, kBufferLimit, got);
            if (got) {
                mark_rx();
                moved = true;
            }
            if (end.eof) {
                up_eof = true;
                first_byte_deadline.reset();
            } else if (end.error != 0) {
                if (!pump_failure) pump_failure = PumpFailure{end.error, std::strerror(end.error)};
                up_eof = true;
            }
        } else if (via_channel) {
            int n = ssh_channel_read_nonblocking(via_channel, up.prepare(kChunk), kChunk, 0);
            if (n > 0) {
                up.commit(static_cast<std::size_t>(n));
                mark_rx();
                moved = true;
            } else if (n == SSH_ERROR || ssh_channel_is_eof(via_channel) ||
                       ssh_channel_is_closed(via_channel)) {
                up_eof = true;
                first_byte_deadline.reset();
            }
        }
    }
    if (first_byte_deadline && Clock::now() >= *first_byte_deadline) {
        first_byte_deadline.reset();
        pump_failure =
            PumpFailure{ETIMEDOUT, "ssh: no data from transport within first-byte timeout"};
        up_eof = true;
        up.clear();
        moved = true;
    }
    if (!up.empty()) {
        if (flush_to_fd(pump_fd.get(), up, moved) != 0) {
            up.clear();
            up_eof = true;
        }
    }
    if (up.empty() && up_eof && !up_eof_sent) {
        platform::shut_write(pump_fd.get());
        up_eof_sent = true;
        moved = true;
    }
    // libssh to server.
    if (!down_eof && down.size() < kBufferLimit) {
        const FillEnd end = fill_from_fd(pump_fd.get(), down, kBufferLimit, moved);
        if (end.eof || end.error != 0) down_eof = true;
    }
    if (!down.empty()) {
        if (fds.write_fd() >= 0) {
            if (const int error = flush_to_fd(fds.write_fd(), down, moved); error != 0) {
                if (!pump_failure) pump_failure = PumpFailure{error, std::strerror(error)};
                down.clear();
                up_eof = true;
            }
        } else if (via_channel) {
            int n = ssh_channel_write(via_channel, down.data(),
                                      static_cast<std::uint32_t>(down.size()));
            if (n > 0) {
                down.consume(static_cast<std::size_t>(n));
                moved = true;
            } else if (n == SSH_ERROR) {
                down.clear();
                up_eof = true;
            }
        }
    }
    if (down.empty() && down_eof && fds.write_fd() >= 0) {
        fds.end_write();
    } else if (down.empty() && down_eof && via_channel && !ssh_channel_is_closed(via_channel) &&
               !ssh_channel_is_eof(via_channel)) {
        // libssh let go of the tunnel.
    }
    return moved;
}

namespace {
// How long a global request waits for the channel opens of its session at a time: longer than
// an open's round trip on loopback and most networks, short against the keepalive interval.
constexpr auto kGlobalRequestWait = std::chrono::milliseconds(200);
}  // namespace

void OpenWait::begin(const std::shared_ptr<HopState>& hop) {
    if (counted_ || !hop) return;
    hop_ = hop;
    counted_ = true;
    ++hop->opens_waiting;
}

void OpenWait::end() {
    if (!counted_) return;
    counted_ = false;
    if (auto hop = hop_.lock(); hop && hop->opens_waiting > 0) --hop->opens_waiting;
    hop_.reset();
}

bool HopState::global_request_may_run() {
    if (opens_waiting == 0) {
        global_waiting_since.reset();
        return true;
    }
    const auto now = Clock::now();
    if (!global_waiting_since) global_waiting_since = now;
    if (now - *global_waiting_since < kGlobalRequestWait) return false;
    global_waiting_since.reset();
    return true;
}

void HopState::keepalive_tick(Actor& actor) {
    if (!session || closed || !connected) return;
    if (!ended->load() &&
        (ssh_is_connected(session) == 0 || (ssh_get_status(session) & SSH_CLOSED_ERROR))) {
        ended->store(true);
    }
    if (ended->load()) return;
    const auto now = Clock::now();
    const auto last_rx =
        Clock::time_point(Clock::duration(last_rx_ticks.load(std::memory_order_relaxed)));
    if (last_rx > last_keepalive) unanswered_keepalives = 0;  // any byte counts as an answer
    const auto quiet_since = std::max(last_rx, last_keepalive);
    if (now - quiet_since < keepalive_interval) return;
    if (unanswered_keepalives >= keepalive_limit) {
        closed_reason = "keepalive timeout";
        ended->store(true);
        detach_channels();
        ssh_silent_disconnect(session);
        // As after ssh_disconnect, the descriptor is ours to close now.
        platform::OwnedFd(std::exchange(lib_fd, -1)).reset();
        return;
    }
    last_keepalive = now;
    ++unanswered_keepalives;
    // At most one global request in flight: while the last one waits, its silence counts.
    if (global_in_flight) return;
    global_in_flight = true;
    send_keepalive_request(session);
    std::weak_ptr<HopState> weak = shared_from_this();
    actor.run_op([weak]() {
        auto self = weak.lock();
        if (!self || !self->session || self->ended->load()) {
            if (self) self->global_in_flight = false;
            return true;
        }
        if (!self->global_request_may_run() || !global_request_answered(self->session))
            return false;
        self->global_in_flight = false;
        return true;
    });
}

// ---- ChannelState -----------------------------------------------------------------------

ChannelState::~ChannelState() {
    release();
}

void ChannelState::release() {
    if (channel) {
        auto h = hop.lock();
        if (h && h->session && !h->channels_freed) {
            // libssh keeps a freed channel until the server's close arrives and still runs its
            // callbacks for what comes before it: they must not reach this object any more.
            if (callbacks.size != 0) ssh_remove_channel_callbacks(channel, &callbacks);
            if (!ssh_channel_is_closed(channel)) ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        channel = nullptr;
    }
    data_fd.reset();
    err_fd.reset();
    record_fd.reset();
    records.clear();
    deferred.clear();
    closed = true;
    if (auto ended = std::exchange(on_end, nullptr)) (void)ended->send(true);
}

namespace {

// Records queued for a reader that does not keep up: beyond this, data stays in libssh.
constexpr std::size_t kRecordQueueLimit = 4 * 1024 * 1024;
// An own receive window is topped up each time this much has been read since the last top-up,
// so the server may always send at least the window less this step.
constexpr std::uint64_t kWindowGrowStep = 1024 * 1024;

std::string make_record(char type, std::string_view payload) {
    std::string r;
    r.reserve(payload.size() + 1);
    r.push_back(type);
    r.append(payload);
    return r;
}

void push_event(ChannelState& st, std::string record) {
    if (st.records_closed) return;
    if (st.records_held) {
        st.deferred.push_back(std::move(record));
    } else {
        st.record_bytes += record.size();
        st.records.push_back(std::move(record));
    }
}

int on_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                    void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    if (st.records_closed) return static_cast<int>(len);
    if (st.record_bytes >= kRecordQueueLimit) {
        st.records_held = true;
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    for (std::uint32_t at = 0; at < len;) {
        const auto n = std::min<std::size_t>(len - at, kMaxRecordPayload);
        auto record = make_record(is_stderr ? 'e' : 'd', std::string_view(p + at, n));
        st.record_bytes += record.size();
        st.records.push_back(std::move(record));
        at += static_cast<std::uint32_t>(n);
    }
    if (st.records_held) {
        st.records_held = false;
        for (auto& r : st.deferred) push_event(st, std::move(r));
        st.deferred.clear();
    }
    return static_cast<int>(len);
}

void on_channel_eof(ssh_session, ssh_channel, void* user) {
    push_event(*static_cast<ChannelState*>(user), make_record('f', {}));
}

void on_channel_close(ssh_session, ssh_channel, void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    push_event(st, make_record('c', {}));
    if (!st.records_held) st.records_closed = true;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    const auto v = static_cast<std::uint32_t>(status);
    const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                        static_cast<char>(v >> 8), static_cast<char>(v)};
    auto& st = *static_cast<ChannelState*>(user);
    st.exit_status = status;
    push_event(st, make_record('s', std::string_view(be, 4)));
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                    void* user) {
    push_event(*static_cast<ChannelState*>(user), make_record('k', signal ? signal : ""));
}

}  // namespace

void ChannelState::push_record(char type, std::string_view payload) {
    push_event(*this, make_record(type, payload));
}

void ChannelState::start_records(platform::OwnedFd ours) {
    record_fd = std::move(ours);
    record_mode = true;
    callbacks = {};
    callbacks.size = sizeof callbacks;
    callbacks.userdata = this;
    callbacks.channel_data_function = &on_channel_data;
    callbacks.channel_eof_function = &on_channel_eof;
    callbacks.channel_close_function = &on_channel_close;
    callbacks.channel_exit_status_function = &on_exit_status;
    callbacks.channel_exit_signal_function = &on_exit_signal;
    if (channel) ssh_set_channel_callbacks(channel, &callbacks);
}

std::size_t ChannelState::take_limit() const {
    // What the window takes now, and a little beyond it: the rest waits with the user, where
    // it does not hold up anything written behind it.
    if (!channel) return kBufferLimit;
    return std::min<std::size_t>(kBufferLimit,
                                 std::size_t{ssh_channel_window_size(channel)} + kAheadOfWindow);
}

bool ChannelState::pump(std::size_t& write_budget) {
    if (!channel || closed) return false;
    bool moved = false;
    char buf[kChunk];
    if (record_mode) {
        // Data that libssh kept while the reader was behind, once there is room again.
        if (records_held && record_bytes < kRecordQueueLimit) {
            for (int stream = 0; stream < 2; ++stream) {
                while (record_bytes < kRecordQueueLimit && ssh_channel_poll(channel, stream) > 0) {
                    int n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, stream);
                    if (n <= 0) break;
                    auto record = make_record(stream ? 'e' : 'd', std::string_view(buf, n));
                    record_bytes += record.size();
                    records.push_back(std::move(record));
                    moved = true;
                }
            }
            if (ssh_channel_poll(channel, 0) <= 0 && ssh_channel_poll(channel, 1) <= 0) {
                records_held = false;
                for (auto& r : deferred) {
                    if (!r.empty() && r[0] == 'c') records_closed = true;
                    record_bytes += r.size();
                    records.push_back(std::move(r));
                }
                deferred.clear();
            }
        }
        while (!records.empty() && record_fd) {
            const auto& r = records.front();
            ssize_t n = ::send(record_fd.get(), r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (would_block(errno)) break;
                records.clear();  // the reader is gone
                record_bytes = 0;
                break;
            }
            record_bytes -= r.size();
            records.pop_front();
            moved = true;
        }
        if (records_closed && records.empty() && record_fd) {
            platform::shut_write(record_fd.get());
        }
    } else if (!server_eof) {
        // libssh hands over what it holds decrypted; each read takes all of it that fits.
        while (to_user.size() < kBufferLimit && !user_gone) {
            // Asks for more than is buffered plus libssh's window, which then grows to the
            // whole window; a timeout of 0 keeps the read from blocking. Only while the user
            // keeps up: a slow reader's data waits in libssh, within the window.
            const bool grow =
                receive_window > 0 && read_since_grow >= kWindowGrowStep && to_user.empty();
            const std::size_t want = grow ? receive_window : kBufferLimit - to_user.size();
            char* into = scratch(want);
            if (!into) break;
            const auto count = static_cast<std::uint32_t>(want);
            const int n = grow ? ssh_channel_read_timeout(channel, into, count, 0, 0)
                               : ssh_channel_read_nonblocking(channel, into, count, 0);
            if (grow) read_since_grow = 0;
            if (n > 0) {
                if (!deliver(data_fd.get(), to_user, into, static_cast<std::size_t>(n))) {
                    to_user.clear();
                    user_gone = true;
                }
                read_since_grow += static_cast<std::uint64_t>(n);
                moved = true;
                continue;
            }
            if (n == SSH_ERROR || n == SSH_EOF) server_eof = true;
            break;
        }
        if (to_user_err.size() < kBufferLimit) {
            // Extended data nobody reads (no stderr socket) is dropped, so that it does not
            // hold the window shut.
            const int n = ssh_channel_read_nonblocking(channel, buf, kChunk, 1);
            if (n > 0) {
                moved = true;
                if (err_fd && !deliver(err_fd.get(), to_user_err, buf, static_cast<std::size_t>(n)))
                    to_user_err.clear();
            }
        }
        if (ssh_channel_is_eof(channel) && ssh_channel_poll(channel, 0) <= 0 &&
            ssh_channel_poll(channel, 1) <= 0) {
            server_eof = true;
            moved = true;
        }
    }
    if (data_fd && !to_user.empty() && flush_to_fd(data_fd.get(), to_user, moved) != 0) {
        to_user.clear();
        user_gone = true;
    }
    if (err_fd && !to_user_err.empty() && flush_to_fd(err_fd.get(), to_user_err, moved) != 0) {
        to_user_err.clear();
    }
    if (server_eof && to_user.empty() && to_user_err.empty() && data_fd) {
        if (!exit_status) exit_status = channel_exit_status(channel);
        if (!user_shut) {
            platform::shut_write(data_fd.get());
            if (err_fd) platform::shut_write(err_fd.get());
            user_shut = true;
        }
    }
    // The user's data for the server: what waits first, then new reads, each handed to libssh
    // at once (within the round's budget and the server's window); only what libssh did not
    // take is queued.
    if (!to_server.empty() && write_budget > 0 && ssh_channel_window_size(channel) > 0) {
        const std::size_t len = std::min(to_server.size(), write_budget);
        const int n = ssh_channel_write(channel, to_server.data(), static_cast<std::uint32_t>(len));
        if (n > 0) {
            to_server.consume(static_cast<std::size_t>(n));
            write_budget -= static_cast<std::size_t>(n);
            moved = true;
        } else if (n == SSH_ERROR) {
            to_server.clear();
        }
    }
    while (to_server.empty() && !user_eof && !user_gone && data_fd && write_budget > 0) {
        const std::size_t room = std::min(take_limit(), write_budget);
        char* into = scratch(room);
        if (!into) break;
        const auto n = platform::read_ready(data_fd.get(), room_at(into, room));
        if (n && *n > 0) {
            moved = true;
            const std::size_t got = *n;
            std::size_t taken = 0;
            if (ssh_channel_window_size(channel) > 0) {
                const int w = ssh_channel_write(channel, into, static_cast<std::uint32_t>(got));
                // A failed channel drops the user's bytes, as it would have queued ones.
                taken = w == SSH_ERROR ? got : static_cast<std::size_t>(std::max(w, 0));
            }
            write_budget -= std::min(write_budget, taken);
            if (taken < got) to_server.append(into + taken, got - taken);
            if (got < room) break;  // drained
            continue;
        }
        if (n || !nothing_waiting(n.error())) {
            // A bridged stream that fails ends both directions, as a reset connection does.
            if (!n && bridged) user_gone = true;
            user_eof = true;
            moved = true;
        }
        break;
    }
    if (user_eof && to_server.empty() && !eof_sent && ssh_channel_is_open(channel)) {
        ssh_channel_send_eof(channel);
        eof_sent = true;
    }
    // libssh reports a channel closed only once its buffered data has been read
    // (a close that arrives behind unread data is held back), so nothing is lost here.
    if (ssh_channel_is_closed(channel) && !server_eof) {
        server_eof = true;
        moved = true;
    }
    // A bridged channel ends once both directions ended, or the server closed it and the
    // user has all it sent.
    if (bridged && !user_gone) {
        const bool out_done = server_eof && to_user.empty() && user_shut;
        const bool in_done =
            user_eof && to_server.empty() && (eof_sent || !ssh_channel_is_open(channel));
        if ((out_done && in_done) || (ssh_channel_is_closed(channel) && out_done)) {
            user_gone = true;
            moved = true;
        }
    }
    return moved;
}

void ChannelState::bridge(platform::OwnedFd stream, platform::OwnedFd user_end,
                          std::string_view early,
                          std::shared_ptr<core::OneShot<bool>::Sender> ended) {
    on_end = std::move(ended);
    if (closed || !channel || user_gone) {
        if (auto e = std::exchange(on_end, nullptr)) (void)e->send(false);
        return;  // the stream closes here
    }
    // What the pump already put in the pair for the user goes to the stream first; what the
    // user wrote into it goes to the server ahead of `early`.
    std::string pending;
    for (char chunk[kChunk]; user_end;) {
        const auto n = platform::read_ready(user_end.get(), room_at(chunk, sizeof chunk));
        if (!n || *n == 0) break;
        pending.append(chunk, *n);
    }
    to_user.prepend(pending.data(), pending.size());
    for (char chunk[kChunk]; data_fd;) {
        const auto n = platform::read_ready(data_fd.get(), room_at(chunk, sizeof chunk));
        if (!n || *n == 0) break;
        to_server.append(chunk, *n);
    }
    to_server.append(early.data(), early.size());
    data_fd = std::move(stream);
    bridged = true;
    user_shut = false;
}

}  // namespace tolvarin::conn::ssh::actor
