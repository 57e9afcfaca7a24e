// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/transfer.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/wake_token.hpp"
#include "file/core/file_ops.hpp"
#include "platform/random.hpp"
#include "util/transfer/transfer_event.hpp"

namespace tolvarin::file {

namespace asio = boost::asio;
using util::TransferEvent;
using ChunkResult = std::expected<void, CommandError>;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::file::sftp";
// A failed attempt waits a random 0 to 1,999 ms, so chunks that failed together (a server
// hiccup) do not retry in lock-step.
constexpr std::uint64_t kPauseSpanMs = 2'000;
constexpr auto kProgressPeriod = std::chrono::seconds(1);
// The channel gives no reason for a refused message; this is what the page would see.
constexpr std::string_view kChannelClosed = "channel closed";

}  // namespace

// The chunk tasks of one transfer: each runs on a strand of its own so that it can be
// cancelled from any thread; results wait here until the engine collects them. A finished
// task holds no permit even before its result has been collected.
class ChunkSet : public std::enable_shared_from_this<ChunkSet> {
  public:
    ChunkSet() : wake_(runtime::io().get_executor()) {}

    [[nodiscard]] std::size_t running() const {
        std::lock_guard lock(mutex_);
        return running_.size();
    }

    void spawn(asio::awaitable<ChunkResult> task, Strand strand) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        std::uint64_t key = 0;
        {
            std::lock_guard lock(mutex_);
            key = next_key_++;
            running_.emplace(key, Running{strand, signal});
        }
        asio::co_spawn(strand, std::move(task),
                       asio::bind_cancellation_slot(
                           signal->slot(),
                           asio::bind_executor(strand, Done{shared_from_this(), key, signal})));
    }

    // A finished task's result, without waiting.
    [[nodiscard]] std::optional<ChunkResult> try_collect() {
        std::lock_guard lock(mutex_);
        if (done_.empty()) return std::nullopt;
        auto r = std::move(done_.front());
        done_.pop_front();
        return r;
    }

    // The next result in the order the tasks finish; nothing once no task is left.
    asio::awaitable<std::optional<ChunkResult>> wait_one() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!done_.empty()) {
                    auto r = std::move(done_.front());
                    done_.pop_front();
                    co_return r;
                }
                if (running_.empty()) co_return std::nullopt;
            }
            (void)co_await wake_.wait();
        }
    }

    // Asks every running task to end; their results still arrive.
    void cancel_all() {
        std::lock_guard lock(mutex_);
        for (auto& [key, r] : running_) {
            asio::post(r.strand, [self = shared_from_this(), key = key] {
                std::shared_ptr<asio::cancellation_signal> signal;
                {
                    std::lock_guard inner(self->mutex_);
                    auto it = self->running_.find(key);
                    if (it == self->running_.end()) return;
                    signal = it->second.signal;
                }
                // On the task's strand, so the task cannot finish meanwhile.
                signal->emit(asio::cancellation_type::terminal);
            });
        }
    }

  private:
    struct Running {
        Strand strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    struct Done {
        std::shared_ptr<ChunkSet> set;
        std::uint64_t key;
        std::shared_ptr<asio::cancellation_signal> signal;  // outlives the task's slot
        void operator()(std::exception_ptr e, ChunkResult r) const {
            if (e) {
                std::string text = "task cancelled";
                try {
                    std::rethrow_exception(e);
                } catch (const boost::system::system_error& se) {
                    if (se.code() != asio::error::operation_aborted) text = se.what();
                } catch (const std::exception& ex) {
                    text = fmt::format("task panicked: {}", ex.what());
                } catch (...) {
                    text = "task panicked";
                }
                r = std::unexpected(context_error("wait join_set", text));
            }
            {
                std::lock_guard lock(set->mutex_);
                set->running_.erase(key);
                set->done_.push_back(std::move(r));
            }
            set->wake_.notify();
        }
    };

    mutable std::mutex mutex_;
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, Running> running_;
    std::deque<ChunkResult> done_;
    core::WakeToken wake_;
};

// Every engine that runs, with a stop of its own that the application's exit sends.
struct RunningTransfers {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t next_key = 0;
    std::map<std::uint64_t, core::OneShot<bool>::Sender> stops;
    std::size_t count = 0;
};

RunningTransfers& running_transfers() {
    static auto* all = new RunningTransfers;  // used until the process ends; never destroyed
    return *all;
}

// One engine's place among the running transfers, from its start to its return.
class ExitStop {
  public:
    explicit ExitStop(const asio::any_io_executor& ex) {
        auto [sender, receiver] = core::OneShot<bool>::make(ex);
        receiver_ = std::move(receiver);
        auto& all = running_transfers();
        std::lock_guard lock(all.mutex);
        key_ = all.next_key++;
        all.stops.emplace(key_, std::move(sender));
        ++all.count;
    }
    ~ExitStop() {
        std::optional<core::OneShot<bool>::Sender> unsent;
        auto& all = running_transfers();
        {
            std::lock_guard lock(all.mutex);
            if (auto it = all.stops.find(key_); it != all.stops.end()) {
                unsent.emplace(std::move(it->second));
                all.stops.erase(it);
            }
            --all.count;
        }
        all.ended.notify_all();
    }
    ExitStop(const ExitStop&) = delete;
    ExitStop& operator=(const ExitStop&) = delete;

    StopReceiver& receiver() { return receiver_; }

  private:
    std::uint64_t key_ = 0;
    StopReceiver receiver_;
};

struct ProgressTask {
    Strand strand{runtime::io().get_executor()};
    asio::cancellation_signal signal;
};

TransferState::TransferState() : chunks(std::make_shared<ChunkSet>()) {}

// Running tasks and queued cancellations hold the set; it goes with the last of them.
TransferState::~TransferState() {
    cancel_progress();
    chunks->cancel_all();
}

void TransferState::cancel_progress() {
    auto task = std::move(progress);
    if (!task) return;
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

bool stop_all_transfers(std::chrono::milliseconds limit) {
    // Looked at again and again until the limit, so that a transfer that starts while the
    // others stop is stopped too.
    constexpr auto kSweep = std::chrono::milliseconds(20);
    auto& all = running_transfers();
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(all.mutex);
    for (;;) {
        auto stops = std::move(all.stops);
        all.stops.clear();
        lock.unlock();
        for (auto& [key, sender] : stops) (void)sender.send(true);
        stops.clear();
        lock.lock();
        if (all.count == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        all.ended.wait_for(lock,
                           std::min<std::chrono::steady_clock::duration>(kSweep, until - now));
    }
}

std::optional<std::filesystem::path> temporary_name(const std::filesystem::path& target, int n) {
    const auto name = target.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto temp = target;
    temp += fmt::format(".download.{}", n);
    return temp;
}

namespace {

std::filesystem::path path_of(const Target& t) {
    if (const auto* l = std::get_if<LocalTarget>(&t)) return l->path;
    return std::filesystem::path(std::get<RemoteTarget>(t).path);
}

bool send_event(const shell::Channel& ch, TransferEvent::Started s) {
    return TransferEvent{s}.send(ch);
}

std::uint64_t random_pause_ms() {
    std::uint64_t v = 0;
    platform::secure_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v % kPauseSpanMs;
}

// Never returns; ends when cancelled. The first tick fires at once; ticks missed while a send
// was slow are skipped, not caught up.
asio::awaitable<void> transfer_progress_task(std::shared_ptr<std::atomic<std::uint64_t>> copied,
                                             shell::Channel ch) {
    std::uint64_t last = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        const auto current = copied->load(std::memory_order_relaxed);
        if (current > last) {
            (void)TransferEvent{TransferEvent::Progress{current}}.send(ch);
            last = current;
        }
        const auto now = std::chrono::steady_clock::now();
        next += kProgressPeriod;
        if (next <= now) next += ((now - next) / kProgressPeriod + 1) * kProgressPeriod;
    }
}

struct ChunkJob {
    std::shared_ptr<const Target> source;
    std::shared_ptr<const Target> temp;
    std::shared_ptr<std::atomic<std::uint64_t>> copied;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // the planned bytes: min(chunk size, size - offset)
};

// One attempt: both handles are its own. Counts as copied only once the target has confirmed
// every write (a remote CLOSE follows every WRITE status; a local close is checked).
asio::awaitable<ChunkResult> chunk_attempt(const ChunkJob& job, std::span<std::uint8_t> buffer) {
    auto opening_from = open(OpenOptions::read(), *job.source);
    auto from = co_await std::move(opening_from);
    if (!from) co_return std::unexpected(std::move(from.error()));
    auto seek_from = co_await from->seek(SeekFrom::start(job.offset));
    if (!seek_from)
        co_return std::unexpected(context_error("seek `from` file", seek_from.error().text));

    auto opening_to = open(OpenOptions::write(), *job.temp);
    auto to = co_await std::move(opening_to);
    if (!to) co_return std::unexpected(std::move(to.error()));
    auto seek_to = co_await to->seek(SeekFrom::start(job.offset));
    if (!seek_to) co_return std::unexpected(context_error("seek `to` file", seek_to.error().text));

    std::uint64_t budget = job.length;
    std::size_t filled = 0;
    while (budget > 0) {
        auto n = co_await from->read_limited(buffer.subspan(filled), budget);
        if (!n) co_return std::unexpected(context_error("read", n.error().text));
        if (*n == 0) break;
        filled += *n;
    }
    // A source that shrank since it was sized: the target would keep a zero-filled hole.
    if (filled != job.length)
        co_return std::unexpected(context_error("read", "unexpected end of file"));
    from->release();

    auto written = co_await to->write_all(buffer.first(filled));
    if (!written) co_return std::unexpected(context_error("write", written.error().text));
    auto closed = co_await to->close();
    if (!closed) co_return std::unexpected(context_error("write", closed.error().text));
    job.copied->fetch_add(filled, std::memory_order_relaxed);
    co_return ChunkResult{};
}

asio::awaitable<ChunkResult> transfer_chunk(ChunkJob job) {
    // Not zeroed: every byte used is read first.
    std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kTransferChunkSize]);
    std::span<std::uint8_t> buffer(storage.get(), kTransferChunkSize);
    ChunkResult last;
    for (int attempt = 1; attempt <= kTransferAttempts; ++attempt) {
        auto trying = chunk_attempt(job, buffer);
        auto r = co_await std::move(trying);
        if (r) co_return r;
        TLOG_WARN(kTarget, "transfer {} -> {} at {} failed ({}/{}): {}", display(*job.source),
                  display(*job.temp), job.offset, attempt, kTransferAttempts,
                  r.error().to_string());
        last = std::move(r);
        co_await runtime::sleep_for(std::chrono::milliseconds(random_pause_ms()));
    }
    co_return last;
}

// How many chunk tasks may run: never more than half the server's open-handle limit, so that
// handles still closing in the background never meet "handle limit reached".
std::size_t chunk_permits(const Target& source, const Target& target) {
    std::size_t permits = kTransferChunkTasks;
    for (const Target* t : {&source, &target}) {
        const auto* remote = std::get_if<RemoteTarget>(t);
        if (!remote) continue;
        const auto& limits = remote->channel->sftp().extensions().limits;
        if (!limits || !limits->max_open_handles || *limits->max_open_handles == 0) continue;
        permits = std::min<std::uint64_t>(
            permits, std::max<std::uint64_t>(1, *limits->max_open_handles / 2));
    }
    return permits;
}

// Steps 6 to 9: create, pre-allocate, spawn the chunks and join them. Never throws: a
// cancellation (the stop won) comes back as an error that nobody reads.
asio::awaitable<ChunkResult> copy_chunks(std::shared_ptr<const Target> source,
                                         std::shared_ptr<const Target> temp, std::uint64_t size,
                                         std::size_t permits, TransferState* state) {
    try {
        auto creating = open(OpenOptions::create_new(), *temp);
        auto created = co_await std::move(creating);
        if (!created) {
            auto removing = remove_file(*temp);
            (void)co_await std::move(removing);
            co_return std::unexpected(std::move(created.error()));
        }
        if (size == 0) {
            auto closed = co_await created->close();
            if (!closed)
                co_return std::unexpected(context_error("pre-allocate flush", closed.error().text));
            co_return ChunkResult{};
        }
        auto at = co_await created->seek(SeekFrom::start(size - 1));
        if (!at) co_return std::unexpected(context_error("pre-allocate seek", at.error().text));
        const std::uint8_t zero[1] = {0};
        auto wrote = co_await created->write_all(zero);
        if (!wrote)
            co_return std::unexpected(context_error("pre-allocate write", wrote.error().text));
        auto flushed = co_await created->flush();
        if (!flushed)
            co_return std::unexpected(context_error("pre-allocate flush", flushed.error().text));
        created->release();

        auto& set = *state->chunks;
        const std::uint64_t count = (size + kTransferChunkSize - 1) / kTransferChunkSize;
        for (std::uint64_t i = 0; i < count; ++i) {
            while (auto r = set.try_collect()) {
                if (!*r) co_return std::move(*r);
            }
            while (set.running() >= permits) {
                auto r = co_await set.wait_one();
                if (r && !*r) co_return std::move(*r);
            }
            const std::uint64_t offset = i * kTransferChunkSize;
            ChunkJob job{source, temp, state->copied, offset,
                         std::min(kTransferChunkSize, size - offset)};
            set.spawn(transfer_chunk(std::move(job)),
                      asio::make_strand(runtime::io().get_executor()));
        }
        while (auto r = co_await set.wait_one()) {
            if (!*r) co_return std::move(*r);
        }
        co_return ChunkResult{};
    } catch (const std::exception& e) {
        co_return std::unexpected(context_error("copy", e.what()));
    }
}

// The user's stop, or the application's exit. Each counts when a value arrives and also when
// its sending end goes away without one.
asio::awaitable<bool> wait_stop(StopReceiver* stop, StopReceiver* exit) {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (stop->receive() || exit->receive());
    co_return true;
}

}  // namespace

asio::awaitable<std::expected<void, CommandError>> transfer(Target source, Target target,
                                                            shell::Channel ch,
                                                            std::string transfer_id,
                                                            TransferState& state,
                                                            StopReceiver stop) {
    ExitStop exit_stop(co_await asio::this_coro::executor);
    // 1. Size. A remote size is needed to plan chunks: without one, refuse rather than
    // produce an empty file.
    auto sizing = metadata(source);
    auto meta = co_await std::move(sizing);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    std::uint64_t size = 0;
    if (const auto* attrs = std::get_if<corvash::sftp::FileAttributes>(&*meta)) {
        if (!attrs->size)
            co_return std::unexpected(context_error("[remote] get metadata", "file size unknown"));
        size = *attrs->size;
    } else {
        size = std::get<platform::fs::LocalMetadata>(*meta).size;
    }

    // 2. Temporary name beside the target, on the target's side.
    const auto target_path = path_of(target);
    std::shared_ptr<const Target> temp;
    for (int n = 0;; ++n) {
        auto name = temporary_name(target_path, n);
        if (!name)
            co_return std::unexpected(CommandError::invalid_parameter(
                fmt::format("{} has no file name", display(target))));
        auto candidate = with_path(target, *name);
        auto testing = try_exists(candidate);
        auto there = co_await std::move(testing);
        if (!there) co_return std::unexpected(std::move(there.error()));
        if (!*there) {
            temp = std::make_shared<const Target>(std::move(candidate));
            break;
        }
    }
    auto shared_source = std::make_shared<const Target>(std::move(source));

    // 3, 4. Started, then the progress task.
    if (!send_event(ch, TransferEvent::Started{size}))
        co_return std::unexpected(context_error("Error", kChannelClosed));
    state.progress = std::make_shared<ProgressTask>();
    // The completion handler holds the task record, so its signal outlives the task's slot.
    asio::co_spawn(state.progress->strand, transfer_progress_task(state.copied, ch),
                   asio::bind_cancellation_slot(
                       state.progress->signal.slot(),
                       [task = state.progress](const std::exception_ptr&) { (void)task; }));

    // 5. The copy raced with the stop; the copy branch is started first.
    const std::size_t permits = chunk_permits(*shared_source, *temp);
    using namespace asio::experimental::awaitable_operators;
    auto copying = copy_chunks(shared_source, temp, size, permits, &state);
    auto stopping = wait_stop(&stop, &exit_stop.receiver());
    auto raced = co_await (std::move(copying) || std::move(stopping));

    if (raced.index() == 1) {
        // 12. Stopped.
        TLOG_INFO(kTarget, "upload/download receive stop msg, transfer_id: {}", transfer_id);
        state.chunks->cancel_all();
        while (co_await state.chunks->wait_one()) {
        }
        auto removing = remove_file(*temp);
        (void)co_await std::move(removing);
        state.cancel_progress();  // no Progress after Stopped
        if (!TransferEvent{TransferEvent::Stopped{}}.send(ch))
            co_return std::unexpected(context_error("Error", kChannelClosed));
        co_return std::expected<void, CommandError>{};
    }
    auto copied = std::move(std::get<0>(raced));
    if (!copied) {
        // 11. Copy failed: the command cancels the remaining chunk tasks right afterwards.
        auto removing = remove_file(*temp);
        (void)co_await std::move(removing);
        co_return std::unexpected(std::move(copied.error()));
    }

    // 10. Finished.
    TLOG_INFO(kTarget, "upload/download to temp file finish, transfer_id: {}", transfer_id);
    auto renaming = rename(*temp, target);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::unexpected(context_error("rename", renamed.error().to_string()));
    state.cancel_progress();  // no Progress after Finished
    if (!TransferEvent{TransferEvent::Finished{}}.send(ch))
        co_return std::unexpected(context_error("Error", kChannelClosed));
    co_return std::expected<void, CommandError>{};
}

}  // namespace tolvarin::file
