// The pump's loop. One run owns the pending buffer and, when recording, the recorder with its
// event-line buffer. Reads land in the pending buffer behind what is pending; a held-back tail
// waits at its start, where the next read joins it. After a read that delivered, the source is
// read again without waiting until it has nothing more, so a burst is gathered at the cost of
// plain reads and the pump knows when the burst has ended. A read that waits with bytes pending
// races a deadline; a read that loses is cancelled and awaited before anything touches the
// buffer again, so a batch is never taken from under a read in progress, and bytes that read
// delivered anyway join the batch.
#include "term/core/output_pump.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "term/core/event_line.hpp"
#include "term/core/log_target.hpp"
#include "term/core/ready_marker.hpp"
#include "term/core/utf8_cut.hpp"

namespace tolvarin::term {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = kTermLogTarget;

// The buffer is sized once to its capacity and its used length kept beside it, so that reads
// can land in it directly; a batch handed over with it is cut to its length then.
std::vector<std::byte> fresh_pending() {
    return std::vector<std::byte>(kPendingCapacity);
}

// The error text of a failed read: its message; the code's category says nothing more to a
// reader of the log.
std::string read_error_text(const boost::system::error_code& ec) {
    return ec.message();
}

class Run {
  public:
    Run(ByteReader& reader, shell::Channel channel, std::string label, Throttler throttler,
        std::optional<Recorder> recorder, std::chrono::milliseconds flush_interval,
        std::chrono::milliseconds quiet_gap)
        : reader_(reader),
          interval_(flush_interval),
          quiet_gap_(quiet_gap),
          channel_(std::move(channel)),
          label_(std::move(label)),
          throttler_(std::move(throttler)),
          recorder_(std::move(recorder)),
          pending_(fresh_pending()) {
        const auto start = Clock::now();
        last_flush_ = start;
        inputs_seen_ = throttler_.inputs();
        if (recorder_) {
            record_start_ = start;
            line_.reserve(kEventLineCapacity);
        }
    }

    asio::awaitable<void> loop() {
        for (;;) {
            const Step step = co_await read_step();
            const auto now = Clock::now();
            const bool ended = step.end_of_input || step.failed;
            const bool due = first_due_ || ended || step.timed_out || used_ >= kBatchLimit ||
                             now > last_flush_ + interval_ || (step.drained && answers_input());
            if (!due) continue;

            std::vector<std::byte> batch = take_batch(now);
            // Everything pending was an incomplete sequence: it waits in the pending buffer for the
            // rest of its character.
            const bool sent = !batch.empty();
            if (sent) {
                co_await record(batch);
                send(std::move(batch));
            }
            // The last batch waits for room like any other; the input is then read once more,
            // and only an end with nothing left behind it ends the run. A failed read ends it
            // at once (its bytes were sent above).
            if (ended && !(step.end_of_input && sent)) break;
            if (sent) co_await throttler_.wait();
            if (ended) seen_end_ = true;
            // Reads that find output waiting complete without suspending: let whatever else
            // runs on this strand in between batches, so a flood cannot hold it.
            if (sent) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        co_await finish_recording();
    }

  private:
    // What one read gave the loop.
    struct Step {
        bool end_of_input = false;
        bool failed = false;
        bool timed_out = false;
        // The source had nothing more right now: what is pending is the whole burst so far.
        bool drained = false;
    };

    // One read. While the source has just delivered, the next read only takes what is already
    // there; once it has nothing, an empty pending buffer waits for the next output, and bytes
    // pending wait for more only until their flush is due or the source stays quiet for
    // kQuietGap. Every read lands in the pending buffer behind what is there (a held-back tail
    // or pending bytes), which it joins.
    asio::awaitable<Step> read_step() {
        Step step;
        // Never more than the largest batch: a read may take all the room but the last byte.
        const auto into = std::span(pending_).subspan(used_, kMaxBatch - used_);
        ReadResult result;
        bool read = false;
        if (more_) {
            result = reader_.try_read(into);
            if (result.error == asio::error::would_block) {
                more_ = false;
                if (has_pending()) {
                    step.drained = true;
                    co_return step;
                }
            } else {
                read = true;
            }
        }
        if (!read) {
            std::optional<Deadline> deadline;
            if (has_pending())
                deadline = std::min(last_flush_ + interval_, Clock::now() + quiet_gap_);
            result = co_await reader_.read_some(into, deadline);
        }
        // A pseudo terminal whose last writer closed reports EIO: its output has ended.
        step.end_of_input =
            result.error == asio::error::eof || result.error == boost::system::errc::io_error;
        // The held-back tail rejoins the stream in front of what the read delivered, except
        // when the input has ended for good: an incomplete character can never complete then.
        if (step.end_of_input && seen_end_) used_ -= tail_;
        tail_ = 0;
        used_ += result.bytes;
        step.timed_out = result.timed_out;
        if (!step.end_of_input && result.error &&
            !(result.timed_out && result.error == asio::error::operation_aborted)) {
            TLOG_WARN(kTarget, "{} read error: {}", label_, read_error_text(result.error));
            step.failed = true;
        }
        more_ = result.bytes > 0 && !step.end_of_input && !step.failed;
        co_return step;
    }

    // Keys went to the source lately: what the source has now is their echo or their answer
    // (an echo, a redrawn line, the prompt after Ctrl-C, often in a few writes), and it goes
    // out as soon as the source has nothing more. Each input lets kAnswerBursts bursts go
    // early, so output that keeps coming still leaves in batches while keys are typed into it.
    bool answers_input() {
        const std::uint64_t inputs = throttler_.inputs();
        if (inputs != inputs_seen_) {
            inputs_seen_ = inputs;
            early_left_ = kAnswerBursts;
        }
        if (early_left_ == 0) return false;
        --early_left_;
        return true;
    }

    // Bytes pending beyond a held-back tail that waits for the rest of its character.
    [[nodiscard]] bool has_pending() const { return used_ > tail_; }

    // Takes the pending bytes but an incomplete sequence at their end, which stays behind at the
    // start of the pending buffer as the held-back tail.
    std::vector<std::byte> take_batch(Clock::time_point now) {
        const auto used = std::span(pending_).first(used_);
        const std::size_t cut = utf8_cut_length(used);
        const std::size_t length = used_ - cut;
        std::array<std::byte, 4> tail{};
        std::copy(used.end() - static_cast<std::ptrdiff_t>(cut), used.end(), tail.begin());
        last_flush_ = now;
        first_due_ = false;
        std::vector<std::byte> batch;
        if (length > kHandOverAbove) {
            batch = std::exchange(pending_, fresh_pending());
            batch.resize(length);
        } else {
            batch.assign(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(length));
        }
        std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(cut), pending_.begin());
        tail_ = cut;
        used_ = cut;
        return batch;
    }

    asio::awaitable<void> record(const std::vector<std::byte>& batch) {
        if (!recorder_) co_return;
        const std::chrono::duration<double> elapsed = Clock::now() - record_start_;
        line_.clear();
        append_event_line(line_, elapsed.count(), batch);
        auto written = co_await recorder_->write_all(std::string_view(line_));
        if (!written) {
            TLOG_WARN(kTarget, "{} record file write error: {}, recording stopped", label_,
                      written.error().to_string());
            recorder_.reset();
        }
    }

    void send(std::vector<std::byte> batch) {
        const std::size_t length = batch.size();
        if (!channel_.send_bytes(std::move(batch))) {
            TLOG_ERROR(kTarget, "{} send error: {}", label_, kChannelGone);
            return;
        }
        throttler_.add_in_flight(length);
    }

    asio::awaitable<void> finish_recording() {
        if (!recorder_) co_return;
        auto flushed = co_await recorder_->flush();
        if (!flushed) {
            TLOG_WARN(kTarget, "{} record file flush error: {}", label_,
                      flushed.error().to_string());
        }
        recorder_.reset();
    }

    ByteReader& reader_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds quiet_gap_;
    shell::Channel channel_;
    std::string label_;
    Throttler throttler_;
    std::optional<Recorder> recorder_;
    // The pending buffer (kPendingCapacity long; used_ bytes in use), whose first tail_ bytes are
    // a held-back tail when nothing else is pending.
    std::vector<std::byte> pending_;
    std::size_t used_ = 0;
    std::size_t tail_ = 0;
    bool seen_end_ = false;  // the input reported its end once already
    bool more_ = false;      // the last read delivered: the source may hold more right now
    Clock::time_point last_flush_;
    // Throttler::inputs when last looked at, and the early bursts its last input has left.
    std::uint64_t inputs_seen_ = 0;
    std::size_t early_left_ = 0;
    // The first output of a run is due at once, however long the flush interval and however
    // recently the clock started.
    bool first_due_ = true;
    Clock::time_point record_start_;
    std::string line_;
};

}  // namespace

asio::awaitable<void> OutputPump::run(ByteReader& reader, shell::Channel channel, std::string label,
                                      Throttler throttler, std::optional<Recorder> recorder,
                                      std::chrono::milliseconds flush_interval,
                                      std::chrono::milliseconds quiet_gap) {
    Run run(reader, std::move(channel), std::move(label), std::move(throttler), std::move(recorder),
            flush_interval, quiet_gap);
    co_await run.loop();
}

}  // namespace tolvarin::term
