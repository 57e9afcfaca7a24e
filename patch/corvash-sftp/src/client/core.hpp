// Private state shared by a session's request layer, its reader and writer tasks and every
// reply slot: the pending-request table, the writer queue and the stop switch.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "corvash/sftp/raw_session.hpp"

namespace corvash::sftp::detail {

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;
using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A one-shot reply slot: takes exactly one value, or is closed empty.
struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : chan(ex, 1) {}
    ReplyChannel chan;
};

// Closed once the writer task is done with one frame: written whole or dropped. A WRITE's
// sender waits on it to pace itself to the stream rather than to the queue.
struct SentMark {
    explicit SentMark(const asio::any_io_executor& ex) : chan(ex, 0) {}
    SignalChannel chan;
    // The session's count of WRITE bytes queued and not yet written, which this frame is
    // part of until the writer is done with it.
    std::shared_ptr<std::atomic<std::size_t>> backlog;
    std::size_t bytes = 0;
    std::atomic<bool> done{false};
};

// A frame in the writer queue and the mark its release closes, whatever becomes of it.
class Outgoing {
  public:
    Outgoing() = default;
    explicit Outgoing(Bytes f, std::shared_ptr<SentMark> m = {}, QueueOrder o = QueueOrder::InOrder)
        : frame(std::move(f)), order(o), mark_(std::move(m)) {}
    Outgoing(Outgoing&&) noexcept = default;
    Outgoing& operator=(Outgoing&& o) noexcept {
        release();
        frame = std::move(o.frame);
        order = o.order;
        mark_ = std::move(o.mark_);
        return *this;
    }
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
    ~Outgoing() { release(); }
    void release() {
        if (mark_) {
            if (mark_->backlog && !mark_->done.exchange(true)) {
                mark_->backlog->fetch_sub(mark_->bytes);
            }
            mark_->chan.close();
        }
        mark_.reset();
    }

    [[nodiscard]] bool ahead() const { return order == QueueOrder::AheadOfWrites; }

    Bytes frame;
    QueueOrder order = QueueOrder::InOrder;

  private:
    std::shared_ptr<SentMark> mark_;
};

// Table key: a request id, or kVersionKey for INIT (whose VERSION carries no id).
using Key = std::uint64_t;
inline constexpr Key kVersionKey = Key{1} << 32;
[[nodiscard]] inline Key key_of(std::optional<std::uint32_t> id) {
    return id ? *id : kVersionKey;
}
// "Some(7)" or "None", as the unknown-recipient warning shows the key.
[[nodiscard]] std::string key_text(Key key);

// The pending-request table: shards, each behind its own lock held for one insertion or
// removal. Once closed, it refuses insertions, so nothing can slip in after the final drain.
class RequestTable {
  public:
    // False when closed. An entry already under the key is released (closed empty).
    [[nodiscard]] bool insert(Key key, std::shared_ptr<Slot> slot);
    [[nodiscard]] std::shared_ptr<Slot> take(Key key);
    // Removes the entry only if it is still `slot` (a newer request may have replaced it).
    void remove_if(Key key, const Slot* slot);
    // Closes the table and fails every waiting request with `error`.
    void close_all(const client::Error& error);
    [[nodiscard]] std::size_t size() const;

  private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<Key, std::shared_ptr<Slot>> map;
    };
    Shard& shard(Key key) { return shards_[key % kShards]; }
    std::array<Shard, kShards> shards_;
    std::atomic<bool> closed_{false};
};

// The writer queue: unbounded, many senders, one receiver. Its producers are bounded by
// design: each request waits for its reply and each file handle keeps at most a few writes
// in flight. A doorbell channel wakes the writer.
//
// Two lanes: frames marked AheadOfWrites leave before every frame of the in-order lane, in
// the order they came; the in-order lane keeps its order. Once the close marker is queued,
// every later frame takes the in-order lane, so nothing overtakes the marker.
class FrameQueue {
  public:
    explicit FrameQueue(const asio::any_io_executor& ex) : doorbell_(ex, 1) {}
    // False when closed; the frame is dropped (and its mark closed).
    [[nodiscard]] bool push(Outgoing frame);
    // The next frame (ahead lane first), or nothing once the queue is closed.
    asio::awaitable<std::optional<Outgoing>> pop();
    // The next frame if one is waiting (ahead lane first), without waiting.
    [[nodiscard]] std::optional<Outgoing> try_pop();
    // The next frame of the ahead lane, without waiting.
    [[nodiscard]] std::optional<Outgoing> try_pop_ahead();
    void close();
    [[nodiscard]] bool closed() const;

  private:
    [[nodiscard]] std::optional<Outgoing> take_locked();

    mutable std::mutex mutex_;
    std::deque<Outgoing> ahead_;
    std::deque<Outgoing> frames_;
    bool marker_queued_ = false;
    bool closed_ = false;
    SignalChannel doorbell_;
};

// Frame buffers handed back by the writer for the next WRITE, so a transfer does not fault in
// fresh pages for every 256 KiB frame.
class BufferPool {
  public:
    [[nodiscard]] Bytes acquire() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        Bytes b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void release(Bytes&& b) {
        std::lock_guard lock(mutex_);
        if (free_.size() < kKeep) free_.push_back(std::move(b));
    }

  private:
    // Enough for the writes of a couple of files in flight at once.
    static constexpr std::size_t kKeep = 16;
    std::mutex mutex_;
    std::vector<Bytes> free_;
};

struct Core {
    Core(std::unique_ptr<ByteStream> s, RawSessionOptions o);

    // Ends the session from either task: closes the queue, stops the other task and fails
    // every waiting request. Runs on the strand; a second call does nothing.
    void stop();
    // Called by each task as it ends; the second one signals wait_closed.
    void task_ended();

    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<ByteStream> stream;
    RawSessionOptions options;
    RequestTable table;
    FrameQueue queue;
    BufferPool buffers;
    SignalChannel closed_signal;
    std::atomic<bool> stop_started{false};  // stop() runs once
    std::atomic<bool> stopped{false};
    std::atomic<int> tasks_running{2};
    std::atomic<std::int64_t> version{-1};
    // Limits, 0 = absent.
    std::atomic<std::uint64_t> max_packet_len{0}, max_read_len{0}, max_write_len{0},
        max_open_handles{0};
    std::atomic<std::uint64_t> open_handles{0};
    std::atomic<std::uint32_t> next_id{1};
    // WRITE frames queued and not yet written, oldest first (done ones are dropped lazily),
    // and their bytes: a WRITE waits while this backlog is full, so that small requests
    // queued behind it (OPEN, CLOSE) do not wait behind megabytes of data that the SSH
    // channel's window holds back.
    std::mutex backlog_mutex;
    std::deque<std::shared_ptr<SentMark>> backlog_marks;
    std::shared_ptr<std::atomic<std::size_t>> backlog_bytes =
        std::make_shared<std::atomic<std::size_t>>(0);
    void note_queued_write(std::shared_ptr<SentMark> mark);
    [[nodiscard]] std::shared_ptr<SentMark> oldest_unwritten_write();
};

asio::awaitable<void> writer_task(std::shared_ptr<Core> core);
asio::awaitable<void> reader_task(std::shared_ptr<Core> core);

}  // namespace corvash::sftp::detail
