// The pump's loop. One run owns a fixed read area, the pending buffer and, when recording, the
// recorder with its event-line buffer. Reads with bytes pending race the flush deadline; a read
// that loses is cancelled and awaited before anything touches the read area again, so the
// held-back tail is never copied over a read in progress, and bytes that read delivered anyway
// join the batch.
#include "term/mod/output_pump.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "core/log.hpp"
#include "term/mod/event_line.hpp"
#include "term/mod/log_target.hpp"
#include "term/mod/ready_marker.hpp"
#include "term/mod/utf8_cut.hpp"

namespace tolvarin::term {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = kTermLogTarget;

std::vector<std::byte> fresh_pending() {
    std::vector<std::byte> buffer;
    buffer.reserve(kPendingCapacity);
    return buffer;
}

// The error text of a failed read: its message; the code's category says nothing more to a
// reader of the log.
std::string read_error_text(const boost::system::error_code& ec) {
    return ec.message();
}

class Run {
  public:
    Run(ByteReader& reader, shell::Channel channel, std::string label, Throttler throttler,
        std::optional<Recorder> recorder, std::chrono::milliseconds flush_interval)
        : reader_(reader),
          interval_(flush_interval),
          channel_(std::move(channel)),
          label_(std::move(label)),
          throttler_(std::move(throttler)),
          recorder_(std::move(recorder)),
          pending_(fresh_pending()) {
        const auto start = Clock::now();
        last_flush_ = start;
        if (recorder_) {
            record_start_ = start;
            line_.reserve(kEventLineCapacity);
        }
    }

    asio::awaitable<void> loop() {
        for (;;) {
            // With nothing pending there is no deadline: wait for the read alone, behind the
            // held-back tail. With bytes pending, the read races the next flush.
            ReadResult result;
            if (pending_.empty()) {
                result = co_await reader_.read_some(std::span(area_).subspan(tail_), std::nullopt);
            } else {
                result = co_await reader_.read_some(area_, last_flush_ + interval_);
            }
            // A pseudo terminal whose last writer closed reports EIO: its output has ended.
            const bool end_of_input =
                result.error == asio::error::eof || result.error == boost::system::errc::io_error;
            std::size_t tail = std::exchange(tail_, 0);
            // An incomplete character when the input has ended for good can never complete.
            if (end_of_input && seen_end_) tail = 0;
            const std::size_t total = result.bytes + tail;
            pending_.insert(pending_.end(), area_.begin(),
                            area_.begin() + static_cast<std::ptrdiff_t>(total));

            bool ended = false;
            if (end_of_input) {
                ended = true;
            } else if (result.error &&
                       !(result.timed_out && result.error == asio::error::operation_aborted)) {
                TLOG_WARN(kTarget, "{} read error: {}", label_, read_error_text(result.error));
                ended = true;
            }
            const bool due = first_due_ || ended || result.timed_out ||
                             pending_.size() >= kBatchLimit ||
                             Clock::now() > last_flush_ + interval_;
            if (!due) continue;

            std::vector<std::byte> batch = take_batch();
            // Everything pending was an incomplete sequence: it waits in the read area for the
            // rest of its character.
            const bool sent = !batch.empty();
            if (sent) {
                co_await record(batch);
                send(std::move(batch));
            }
            // The last batch waits for room like any other; the input is then read once more,
            // and only an end with nothing left behind it ends the run. A failed read ends it
            // at once (its bytes were sent above).
            if (ended && !(end_of_input && sent)) break;
            if (sent) co_await throttler_.wait();
            if (ended) seen_end_ = true;
        }
        co_await finish_recording();
    }

  private:
    // Cuts the incomplete sequence off the pending bytes into the read area and takes the rest.
    std::vector<std::byte> take_batch() {
        const std::size_t cut = utf8_cut_length(pending_);
        std::copy(pending_.end() - static_cast<std::ptrdiff_t>(cut), pending_.end(), area_.begin());
        tail_ = cut;
        pending_.resize(pending_.size() - cut);
        last_flush_ = Clock::now();
        first_due_ = false;
        if (pending_.size() > kHandOverAbove) return std::exchange(pending_, fresh_pending());
        std::vector<std::byte> batch(pending_.begin(), pending_.end());
        pending_.clear();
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
    shell::Channel channel_;
    std::string label_;
    Throttler throttler_;
    std::optional<Recorder> recorder_;
    std::array<std::byte, kReadAreaSize> area_{};
    std::size_t tail_ = 0;
    bool seen_end_ = false;  // the input reported its end once already
    std::vector<std::byte> pending_;
    Clock::time_point last_flush_;
    // The first output of a run is due at once, however long the flush interval and however
    // recently the clock started.
    bool first_due_ = true;
    Clock::time_point record_start_;
    std::string line_;
};

}  // namespace

asio::awaitable<void> OutputPump::run(ByteReader& reader, shell::Channel channel, std::string label,
                                      Throttler throttler, std::optional<Recorder> recorder,
                                      std::chrono::milliseconds flush_interval) {
    Run run(reader, std::move(channel), std::move(label), std::move(throttler), std::move(recorder),
            flush_interval);
    co_await run.loop();
}

}  // namespace tolvarin::term
