// The connection actor: one thread that owns every libssh object of one route (its hops, their
// channels and the byte pumps between each session and its real transport) and drives them
// non-blocking. Everything else talks to it through `post`/`run_op`, whose results come back
// through one-shot slots; nothing outside this thread touches a libssh object.
//
// Each hop's session reads and writes one end of a socketpair. The pump copies between the
// other end and the real stream: a file-descriptor pair (TCP socket, a proxy command's pipes,
// a local bridge of a TLS stream) or a `direct-tcpip` channel on the previous hop's session.
// The pump also keeps the first-byte deadline and the time of the last received byte, which
// the keepalive reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <deque>

#include <poll.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/oneshot.hpp"
#include "platform/owned_fd.hpp"
#include "platform/stream_fds.hpp"
#include "platform/wake_event.hpp"

namespace tolvarin::conn::ssh::actor {

using Clock = std::chrono::steady_clock;

// Why a transport failed, as the pump saw it (first-byte deadline, read/write errors).
struct PumpFailure {
    int errno_value = 0;  // ETIMEDOUT for the first-byte deadline
    std::string text;
};

class Actor;

// The real stream under one hop.
using FdTransport = platform::StreamFds;

// Memory of a pump buffer. Large blocks are mapped from the kernel directly and unmapped when
// freed: a block that big freed through malloc raises glibc's threshold for mapping, after
// which blocks of that size come from the arenas of the many threads, which keep what is
// freed (hundreds of megabytes after a burst of forwarded connections).
class PumpMemory {
  public:
    PumpMemory() = default;
    explicit PumpMemory(std::size_t bytes);
    ~PumpMemory();
    PumpMemory(PumpMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    PumpMemory& operator=(PumpMemory&& other) noexcept;
    PumpMemory(const PumpMemory&) = delete;
    PumpMemory& operator=(const PumpMemory&) = delete;

    [[nodiscard]] char* get() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A pump buffer: bytes are appended at the tail and consumed from the head by moving an
// offset, so a partial send costs no move of what is left; the rest moves down only when the
// tail needs room. The pumps read into a scratch block first and queue here only what the
// receiving side did not take, so most queues stay empty; a large block is given back once
// it drained.
class ByteQueue {
  public:
    [[nodiscard]] std::size_t size() const { return tail_ - head_; }
    [[nodiscard]] bool empty() const { return tail_ == head_; }
    [[nodiscard]] const char* data() const { return buf_.get() + head_; }
    // Room for at least n bytes at the tail (valid until the next call).
    [[nodiscard]] char* prepare(std::size_t n);
    void commit(std::size_t n) { tail_ += n; }
    void consume(std::size_t n);
    void append(const char* p, std::size_t n);
    // Puts `n` bytes ahead of what is queued.
    void prepend(const char* p, std::size_t n);
    void clear() { consume(size()); }
    [[nodiscard]] std::size_t capacity() const { return buf_.size(); }

  private:
    PumpMemory buf_;
    std::size_t head_ = 0, tail_ = 0;
};

// One live channel's data bridge: the far end of a socketpair that the user of the channel
// reads and writes; stderr, when wanted, through a second one.
struct ChannelState;
struct HopState;

// Counts one channel open of a hop as waiting for the server's answer, from begin() until
// end() or its destruction (see HopState::global_request_may_run). Actor thread only.
class OpenWait {
  public:
    OpenWait() = default;
    OpenWait(const OpenWait&) = delete;
    OpenWait& operator=(const OpenWait&) = delete;
    ~OpenWait() { end(); }
    // Once; later calls do nothing.
    void begin(const std::shared_ptr<HopState>& hop);
    // The answer came (or the open was given up); nothing when not begun.
    void end();

  private:
    std::weak_ptr<HopState> hop_;
    bool counted_ = false;
};

// A listening socket that the actor thread serves itself (a Local forward's), so that a new
// connection's accept, its channel open and its bytes never leave that thread. Owned by the
// actor thread once added; closing it (on that thread) takes it out of the loop at the next
// sweep.
struct Listener {
    platform::OwnedFd fd;  // non-blocking
    // Runs on the actor thread when `fd` has connections waiting; accepts what it takes.
    std::function<void(Actor&, Listener&)> on_ready;
    // Not polled before this instant: after a failed accept (descriptors exhausted) the loop
    // waits instead of spinning.
    std::optional<std::chrono::steady_clock::time_point> paused_until;
    bool closed = false;
};

class Actor : public std::enable_shared_from_this<Actor> {
  public:
    static std::shared_ptr<Actor> make(std::string name);
    ~Actor();
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Runs `fn` once on the actor thread.
    void post(std::function<void()> fn);
    // Runs `step` on the actor thread after every wake-up until it returns true.
    void run_op(std::function<bool()> step);
    // The same from the actor thread itself: `step` runs at once, and after every wake-up
    // until it returns true, with no trip through the posted queue.
    void start_op(std::function<bool()> step);
    // Serves `listener` from the next wake-up on; actor thread only.
    void add_listener(std::shared_ptr<Listener> listener);

    // Awaitable form of run_op: `step` returns a value when done. Nothing when the actor
    // stopped first. The step must not capture the awaiting frame by reference.
    template <class T>
    boost::asio::awaitable<std::optional<T>> call(std::function<std::optional<T>()> step) {
        auto [tx, rx] = core::OneShot<T>::make(co_await boost::asio::this_coro::executor);
        auto sender = std::make_shared<typename core::OneShot<T>::Sender>(std::move(tx));
        run_op([step = std::move(step), sender]() mutable {
            auto r = step();
            if (!r) return false;
            (void)sender->send(std::move(*r));
            return true;
        });
        co_return co_await rx.receive();
    }

    // Stops the loop (its libssh objects are released on the actor thread) and waits for it.
    void stop_and_join();

    [[nodiscard]] bool on_actor_thread() const { return std::this_thread::get_id() == thread_id_; }
    [[nodiscard]] const std::string& name() const { return name_; }

    // Used by the actor thread only.
    std::vector<std::shared_ptr<HopState>>& hops() { return hops_; }
    void add_watch_fd(int fd) { (void)fd; }

  private:
    explicit Actor(std::string name);
    void loop();
    void wake();
    void run_once(int timeout_ms);

    std::string name_;
    platform::WakeEvent wake_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    std::vector<std::function<bool()>> ops_;
    std::atomic<bool> stop_{false};
    bool free_on_exit_ = false;  // set on the actor thread only
    std::mutex join_mutex_;
    std::thread thread_;
    std::thread::id thread_id_;
    std::vector<std::shared_ptr<HopState>> hops_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    // Kept between wake-ups, so that a wake-up allocates nothing for them.
    std::vector<pollfd> poll_fds_;
    std::vector<std::function<void()>> running_;
    std::vector<std::function<bool()>> ops_running_;
    friend struct HopState;
};

// Stops and joins every live actor; run at process exit.
void stop_all_actors();

// The descriptors of a hop's transport, owned: one socket for both directions (TCP), or a
// pipe pair (a proxy command's stdout and stdin). Ending the write direction shuts a socket
// down for writing and closes a pipe, the only way a pipe's reader sees the end.
class TransportFds {
  public:
    TransportFds() = default;
    // Takes both descriptors; without `out`, `in` is one socket for both directions.
    explicit TransportFds(FdTransport fds);

    [[nodiscard]] int read_fd() const { return in_.get(); }
    // -1 once the write direction has ended.
    [[nodiscard]] int write_fd() const;
    void end_write();
    void reset();

  private:
    platform::OwnedFd in_;
    platform::OwnedFd out_;  // empty when `in_` carries both directions
    bool write_open_ = false;
};

// A session of one hop with its pump. Owned by the actor thread; reached from outside only by
// posting. The raw libssh session is valid while `session` is not null.
struct HopState : std::enable_shared_from_this<HopState> {
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    // Given to libssh, which closes it in ssh_free; after ssh_disconnect or
    // ssh_silent_disconnect it is ours to close.
    int lib_fd = -1;
    platform::OwnedFd pump_fd;  // our end of lib_fd's socketpair
    // Transport: a descriptor pair, or a channel of the previous hop.
    TransportFds fds;
    std::shared_ptr<HopState> via;  // the previous hop (keeps it alive while tunnelled)
    ssh_channel via_channel = nullptr;
    // Pump buffers: up = server to libssh, down = libssh to server.
    ByteQueue up, down;
    bool up_eof = false, down_eof = false, up_eof_sent = false;
    std::optional<Clock::time_point> first_byte_deadline;
    std::optional<PumpFailure> pump_failure;
    // The steady-clock time of the last byte from the server, exact: a keepalive's reply within
    // the millisecond of its request must still count as an answer.
    std::atomic<Clock::rep> last_rx_ticks{0};
    // Keepalive and global requests.
    bool global_in_flight = false;
    // Channel opens waiting for their answers (OpenWait), and since when a global request has
    // waited for them.
    unsigned opens_waiting = 0;
    std::optional<Clock::time_point> global_waiting_since;
    // Whether a global request may be sent or polled now. The session has one error text: a
    // refused channel open leaves its reason there, for the open's next turn to read, and a
    // global request's refusal (every keepalive gets one from OpenSSH) writes over it. While
    // opens wait for their answers, global requests wait too, at most kGlobalRequestWait at a
    // time, so that a stream of opens does not hold back the keepalives.
    [[nodiscard]] bool global_request_may_run();
    unsigned unanswered_keepalives = 0;
    Clock::time_point last_keepalive{};
    bool connected = false;  // key exchange done: keepalives run from here on
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    unsigned keepalive_limit = 200;
    std::chrono::seconds keepalive_interval{30};
    // Sends one keepalive when due; ends the session after the limit.
    void keepalive_tick(Actor& actor);
    bool closed = false;
    // ssh_disconnect freed every channel of the session, also those whose state is still held
    // by an open on its way: their handles must not reach libssh again.
    bool channels_freed = false;
    std::string closed_reason;
    std::vector<std::shared_ptr<ChannelState>> channels;
    // Where the next round starts walking `channels`, so that no channel is always the first
    // to take the write budget.
    std::size_t channel_turn = 0;
    std::shared_ptr<void> forward_context;  // what the message callback reads

    Actor* owner = nullptr;  // set when the actor takes the hop

    ~HopState();
    // Frees this session's channels and the tunnels of later hops through it; libssh frees
    // them itself when the session disconnects or is freed.
    void detach_channels();
    // One pump round; true when it moved bytes.
    bool pump();
    void release();
};

// A user channel bridged to socketpairs.
struct ChannelState {
    std::weak_ptr<HopState> hop;
    ssh_channel channel = nullptr;
    OpenWait open_wait;         // while the channel's open waits for its answer
    platform::OwnedFd data_fd;  // our end of the data socketpair
    platform::OwnedFd err_fd;   // our end of the stderr socketpair, empty when not wanted
    ByteQueue to_user, to_user_err, to_server;
    bool server_eof = false, user_eof = false, eof_sent = false, user_gone = false;
    bool closed = false;
    std::optional<int> exit_status;
    // libssh keeps one request state per channel: a request made while another awaits
    // its reply is not sent but reports the earlier one's outcome. Requests therefore take
    // this flag in turn, from the first call until the reply (or the send, without one).
    bool request_busy = false;
    // Record mode (exec-like channels): every channel message becomes one record, in the
    // order libssh handles them, on a SOCK_SEQPACKET pair; the data socketpair then carries
    // only input. Set on the actor thread before the first request.
    bool record_mode = false;
    platform::OwnedFd record_fd;  // our end
    std::deque<std::string> records;
    std::size_t record_bytes = 0;
    bool records_closed = false;  // the close record is queued: nothing follows it
    // A data callback returned 0 (the reader fell behind): libssh keeps that message and may
    // join it with the next. Events meanwhile wait in `deferred`, behind the kept data.
    bool records_held = false;
    std::vector<std::string> deferred;
    ssh_channel_callbacks_struct callbacks{};
    // A receive window of our own (0: libssh's, 2 MiB topped up at half). libssh (with
    // scripts/patches/libssh) grows its window to what a read asks for beyond what it holds
    // buffered, so the pump keeps it up by asking for the whole window once a grow step has
    // been read, while the user keeps up; the read lands in the actor's scratch block, which
    // has room for all of it.
    std::uint32_t receive_window = 0;
    std::uint64_t read_since_grow = 0;
    // Bridged: `data_fd` is the user's own stream (a forwarded TCP connection), which the
    // pump reads and writes itself. The channel then ends by itself once both directions
    // ended, or the server closed it, or either side failed; `on_end` is told.
    bool bridged = false;
    bool user_shut = false;  // the end of the server's stream was passed on (SHUT_WR)
    std::shared_ptr<core::OneShot<bool>::Sender> on_end;
    // The listener whose connection the channel carries (Local forwards), so that closing it
    // ends its connections; null otherwise.
    const Listener* origin = nullptr;
    // Takes `stream` as the data descriptor: what the pair still holds in either direction
    // moves to the queues first, `early` goes to the server before anything else the user
    // sends. `user_end` is the pair's other end, taken from the channel's user.
    void bridge(platform::OwnedFd stream, platform::OwnedFd user_end, std::string_view early,
                std::shared_ptr<core::OneShot<bool>::Sender> ended);
    // Queues one record (type byte, then payload).
    void push_record(char type, std::string_view payload);
    void start_records(platform::OwnedFd ours);
    // How much of the user's data the pump holds for the server at most.
    [[nodiscard]] std::size_t take_limit() const;
    // One pump round. `write_budget`: what may still go into libssh this round (shared by the
    // hop's channels); a write takes its bytes from it.
    bool pump(std::size_t& write_budget);
    void release();
    ~ChannelState();
};

// One global request in flight per session: the keepalive request, and the public call that
// reports its reply. The caller holds the session's in-flight flag.
void send_keepalive_request(ssh_session session);
[[nodiscard]] bool global_request_answered(ssh_session session);

// The exit status the server sent for the channel's command; none before it came, and none
// when the command ended by a signal (exit-signal carries no status).
[[nodiscard]] std::optional<int> channel_exit_status(ssh_channel channel);

}  // namespace tolvarin::conn::ssh::actor
