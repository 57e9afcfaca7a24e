// The writer and reader tasks of a session, the pending-request table, the writer queue and
// reply routing.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/core.hpp"
#include "corvash/sftp/frame.hpp"
#include "corvash/sftp/log.hpp"

namespace corvash::sftp::detail {

namespace {

const client::Error& session_closed() {
    static const client::Error e = client::Error::unexpected_behavior("session closed");
    return e;
}

void warn(const client::Error& e) {
    // The reader's warnings wrap the client error as the protocol error Client.
    detail::log(LogLevel::Warn, kLogClient, to_string(sftp::Error::client(client::to_string(e))));
}

// Puts the one value into a slot; a slot whose receiver has gone simply drops it. The slot
// is not closed afterwards: closing a channel discards a value it still buffers.
void deliver(Slot& slot, Reply value) {
    slot.chan.try_send(boost::system::error_code{}, std::move(value));
}

}  // namespace

std::string key_text(Key key) {
    return key == kVersionKey ? std::string("None") : fmt::format("Some({})", key);
}

bool RequestTable::insert(Key key, std::shared_ptr<Slot> slot) {
    std::shared_ptr<Slot> replaced;
    {
        Shard& s = shard(key);
        std::lock_guard lock(s.mutex);
        if (closed_.load()) return false;
        auto [it, fresh] = s.map.try_emplace(key, slot);
        if (!fresh) {
            replaced = std::move(it->second);
            it->second = std::move(slot);
        }
    }
    if (replaced) replaced->chan.close();
    return true;
}

std::shared_ptr<Slot> RequestTable::take(Key key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    auto slot = std::move(it->second);
    s.map.erase(it);
    return slot;
}

void RequestTable::remove_if(Key key, const Slot* slot) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end() && it->second.get() == slot) s.map.erase(it);
}

void RequestTable::close_all(const client::Error& error) {
    closed_.store(true);
    for (Shard& s : shards_) {
        std::unordered_map<Key, std::shared_ptr<Slot>> drained;
        {
            std::lock_guard lock(s.mutex);
            drained.swap(s.map);
        }
        for (auto& [key, slot] : drained) deliver(*slot, std::unexpected(error));
    }
}

std::size_t RequestTable::size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        n += s.map.size();
    }
    return n;
}

bool FrameQueue::push(Outgoing frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (frame.frame.empty()) marker_queued_ = true;
        if (frame.ahead() && marker_queued_) frame.order = QueueOrder::InOrder;
        (frame.ahead() ? ahead_ : frames_).push_back(std::move(frame));
    }
    doorbell_.try_send(boost::system::error_code{});
    return true;
}

std::optional<Outgoing> FrameQueue::take_locked() {
    auto& lane = ahead_.empty() ? frames_ : ahead_;
    if (closed_ || lane.empty()) return std::nullopt;
    Outgoing f = std::move(lane.front());
    lane.pop_front();
    return f;
}

asio::awaitable<std::optional<Outgoing>> FrameQueue::pop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return std::nullopt;
            if (auto f = take_locked()) co_return f;
        }
        auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

std::optional<Outgoing> FrameQueue::try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
}

std::optional<Outgoing> FrameQueue::try_pop_ahead() {
    std::lock_guard lock(mutex_);
    if (closed_ || ahead_.empty()) return std::nullopt;
    Outgoing f = std::move(ahead_.front());
    ahead_.pop_front();
    return f;
}

void FrameQueue::close() {
    std::deque<Outgoing> dropped, dropped_ahead;  // released outside the lock: that wakes
                                                  // their senders
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(frames_);
        dropped_ahead.swap(ahead_);
    }
    doorbell_.close();
}

bool FrameQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

Core::Core(std::unique_ptr<ByteStream> s, RawSessionOptions o)
    : strand(asio::make_strand(s->get_executor())),
      stream(std::move(s)),
      options(o),
      queue(strand),
      closed_signal(strand, 0),
      next_id(o.first_request_id) {}

void Core::stop() {
    if (stop_started.exchange(true)) return;
    // The queue refuses frames before the session reads as closed: whoever sees is_closed()
    // gets an error from its next send. Stopped is set before the cancel, so that the writer
    // takes its cancelled write for the close it is.
    queue.close();
    stopped.store(true);
    stream->cancel();
    table.close_all(session_closed());
}

void Core::note_queued_write(std::shared_ptr<SentMark> mark) {
    std::lock_guard lock(backlog_mutex);
    while (!backlog_marks.empty() && backlog_marks.front()->done.load()) backlog_marks.pop_front();
    backlog_marks.push_back(std::move(mark));
}

std::shared_ptr<SentMark> Core::oldest_unwritten_write() {
    std::lock_guard lock(backlog_mutex);
    while (!backlog_marks.empty() && backlog_marks.front()->done.load()) backlog_marks.pop_front();
    if (backlog_marks.empty()) return nullptr;
    return backlog_marks.front();
}

void Core::task_ended() {
    if (tasks_running.fetch_sub(1) == 1) closed_signal.close();
}

namespace {

// Frames taken from the queue for one gather write, and how much of the first is written.
// A close marker, when taken, is the last entry: nothing queued after it is taken. A frame of
// the ahead lane goes in right behind the frame being written and the ones that went ahead
// before it, so a small request never waits behind data taken earlier.
struct WriteBatch {
    std::deque<Outgoing> frames;
    std::size_t done = 0;  // bytes of frames.front() already written

    [[nodiscard]] bool ends_with_marker() const {
        return !frames.empty() && frames.back().frame.empty();
    }
    void take(Outgoing f) {
        if (!f.ahead()) {
            frames.push_back(std::move(f));
            return;
        }
        std::size_t at = done > 0 ? 1 : 0;
        while (at < frames.size() && frames[at].ahead()) ++at;
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
    }
    void top_up(FrameQueue& queue) {
        while (auto ahead = queue.try_pop_ahead()) take(std::move(*ahead));
        while (frames.size() < kMaxGather && !ends_with_marker()) {
            auto next = queue.try_pop();
            if (!next) break;
            take(std::move(*next));
        }
    }
    // The unwritten bytes, frame by frame, up to the gather limit.
    std::size_t pieces(std::array<std::span<const std::uint8_t>, kMaxGather>& out) const {
        std::size_t n = 0;
        for (const auto& f : frames) {
            if (f.frame.empty() || n == kMaxGather) break;
            std::span<const std::uint8_t> bytes(f.frame);
            out[n] = n == 0 ? bytes.subspan(done) : bytes;
            ++n;
        }
        return n;
    }
    // Hands back the frames the write finished; their senders learn they have left.
    void advance(std::size_t n, BufferPool& pool) {
        while (n > 0) {
            std::size_t rest = frames.front().frame.size() - done;
            if (n < rest) {
                done += n;
                return;
            }
            n -= rest;
            done = 0;
            pool.release(std::move(frames.front().frame));
            frames.pop_front();
        }
    }
};

}  // namespace

asio::awaitable<void> writer_task(std::shared_ptr<Core> core) {
    // Everything waiting is written in one gather write: after the stream had no room, the
    // rest of one frame and the next ones go out in a single call.
    WriteBatch batch;
    for (;;) {
        if (batch.frames.empty()) {
            auto out = co_await core->queue.pop();
            if (!out) break;
            batch.take(std::move(*out));
        }
        batch.top_up(core->queue);
        if (batch.frames.front().frame.empty()) {
            // The close marker: the peer reads end of file, answers nothing more.
            (void)co_await core->stream->shutdown_write();
            break;
        }
        std::array<std::span<const std::uint8_t>, kMaxGather> pieces;
        std::span<const std::span<const std::uint8_t>> todo(pieces.data(), batch.pieces(pieces));
        auto [ec, n] = co_await core->stream->write_some_gather(todo);
        if (ec || n == 0) {
            // Whatever follows a half-written frame would be read as garbage by the server,
            // so the stream is finished: end the session and fail every waiter.
            if (!core->stopped.load()) {
                detail::log(LogLevel::Warn, kLogClient,
                            "write to the stream failed; ending the session");
            }
            break;
        }
        batch.advance(n, core->buffers);
    }
    core->stop();
    core->task_ended();
}

namespace {

// Routes one reply to its waiter; the returned error (if any) is logged by the reader.
std::optional<client::Error> route(Core& core, Key key, Packet packet) {
    auto slot = core.table.take(key);
    if (!slot) {
        return client::Error::unexpected_behavior(
            fmt::format("Packet {} for unknown recipient", key_text(key)));
    }
    bool have_version = core.version.load() >= 0;
    if (key != kVersionKey) {
        if (!have_version) {
            deliver(*slot, std::unexpected(client::Error::unexpected_packet()));
            return client::Error::unexpected_packet();
        }
        deliver(*slot, std::move(packet));
        return std::nullopt;
    }
    if (have_version) {
        auto e = client::Error::unexpected_behavior("Duplicate version");
        deliver(*slot, std::unexpected(e));
        return e;
    }
    core.version.store(std::get<packet::Version>(packet).version);
    deliver(*slot, std::move(packet));
    return std::nullopt;
}

void process_frame(Core& core, const Bytes& body) {
    auto decoded = decode_packet(body);
    if (!decoded) {
        warn(client::Error::from_protocol(decoded.error()));
        return;
    }
    Packet& p = *decoded;
    if (!is_reply(p)) {
        warn(client::Error::unexpected_behavior(
            "A packet was received that could not be processed."));
        return;
    }
    Key key = key_of(request_id(p));
    if (auto err = route(core, key, std::move(p))) warn(*err);
}

}  // namespace

asio::awaitable<void> reader_task(std::shared_ptr<Core> core) {
    FrameAssembler frames(core->options.max_inbound_frame);
    while (!core->stopped.load()) {
        auto space = frames.prepare();
        auto [ec, n] = co_await core->stream->read_some(space);
        if (n == 0) break;  // end of stream, a read error or cancellation
        frames.commit(n);
        bool spent = false;
        for (;;) {
            auto next = frames.next();
            if (!next) {
                // A frame this large is refused unread; the stream position is lost with it,
                // so the session ends rather than allocate what the server names.
                warn(client::Error::from_protocol(next.error()));
                spent = true;
                break;
            }
            if (!*next) break;
            process_frame(*core, **next);
            frames.recycle(std::move(**next));
        }
        if (spent) break;
    }
    core->stop();
    core->task_ended();
}

}  // namespace corvash::sftp::detail
