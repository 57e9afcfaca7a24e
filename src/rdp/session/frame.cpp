// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/session/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rdp/parallel.hpp"

#include <mutex>

namespace tolvarin::rdp::session {

namespace {

namespace asio = boost::asio;
using command::CommandError;
using VoidResult = std::expected<void, CommandError>;

CommandError panicked() {
    return CommandError::internal_error("spawn_blocking panicked");
}

void decode_rfx(decoder::RfxFrameWork& frame, DecodeOutput& out) {
    const std::size_t n = frame.tiles.size();
    if (frame.buffers.size() < n) frame.buffers.resize(n);
    for (auto& slot : frame.buffers)
        if (!slot) slot.emplace(SCRATCH_TILE_BYTES, 0);
    auto one = [&](std::size_t i) {
        return decoder::decode_rfx_tile(frame.shared, frame.tiles[i], frame.buffers[i]);
    };
    if (n >= PARALLEL_MIN_ITEMS) {
        auto tiles = parallel::map_in_order<std::optional<DecodedTile>>(n, one);
        for (auto& t : tiles)
            if (t) out.tiles.push_back(std::move(*t));
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (auto t = one(i)) out.tiles.push_back(std::move(*t));
    }
    // Scratch buffers no tile took.
    for (auto& slot : frame.buffers)
        if (slot) out.recycle.push_back(std::move(*slot));
}

std::expected<void, CommandError> decode_bitmaps(decoder::BitmapWork& work, DecodeOutput& out) {
    const std::size_t n = work.jobs.size();
    if (work.buffers.size() < n) work.buffers.resize(n);
    std::uint64_t pixels = 0;
    for (const auto& j : work.jobs) pixels += std::uint64_t{j.width} * j.height;
    using One = std::expected<DecodedTile, CommandError>;
    auto one = [&](std::size_t i) {
        return decoder::bitmap_to_rgba(work.jobs[i], work.buffers[i]);
    };
    std::vector<One> results;
    if (n >= PARALLEL_MIN_ITEMS && pixels >= PARALLEL_MIN_BITMAP_PIXELS) {
        results = parallel::map_in_order<One>(n, one);
    } else {
        results.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            results.push_back(one(i));
            if (!results.back()) break;
        }
    }
    for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r.error()));
        if (r->width == 0 || r->height == 0) continue;
        out.tiles.push_back(std::move(*r));
    }
    for (auto& slot : work.buffers)
        if (slot) out.recycle.push_back(std::move(*slot));
    return {};
}

std::string_view tile_batch_target(BatchSource source) {
    return source == BatchSource::DecodeDrain ? FRAME_TARGET : SESSION_TARGET;
}

}  // namespace

DecodeJob DecodeJob::from(decoder::BitmapWork work) {
    DecodeJob job;
    job.bitmaps = std::move(work);
    return job;
}

DecodeJob DecodeJob::from(decoder::SurfaceBitsWork work) {
    DecodeJob job;
    job.rfx = std::move(work.frames);
    job.response = std::move(work.response);
    return job;
}

DecodeResult decode_blocking(DecodeJob job) {
    DecodeOutput out;
    out.tiles.reserve(64);
    for (auto& frame : job.rfx) decode_rfx(frame, out);
    if (auto ok = decode_bitmaps(job.bitmaps, out); !ok)
        return std::unexpected(std::move(ok.error()));
    return out;
}

struct DecodeHandle::State {
    explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
    mutable std::mutex mutex;
    bool finished = false;
    std::optional<DecodeResult> result;  // none after an abnormal end
    // A wake-up token: losing one is harmless, `finished` is looked at first.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;

    void finish(std::optional<DecodeResult> r) {
        {
            std::lock_guard lock(mutex);
            finished = true;
            result = std::move(r);
        }
        done.try_send(boost::system::error_code{});
    }
};

DecodeHandle DecodeHandle::start_with(const asio::any_io_executor& loop,
                                      std::function<DecodeResult()> body) {
    auto state = std::make_shared<State>(loop);
    asio::post(runtime::blocking(), [state, body = std::move(body)] {
        std::optional<DecodeResult> result;
        try {
            result.emplace(body());
        } catch (...) {
            // The failure's value is not kept: an abnormal end is all the session learns.
        }
        state->finish(std::move(result));
    });
    return DecodeHandle{state};
}

DecodeHandle DecodeHandle::start(const asio::any_io_executor& loop, DecodeJob job) {
    auto shared = std::make_shared<DecodeJob>(std::move(job));
    return start_with(loop, [shared] { return decode_blocking(std::move(*shared)); });
}

bool DecodeHandle::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

asio::awaitable<void> DecodeHandle::wait() const {
    auto state = state_;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->finished) co_return;
        }
        auto [ec] = co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

std::optional<DecodeResult> DecodeHandle::take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->result, std::nullopt);
}

bool egfx_window_open(const FrameCounters& counters) noexcept {
    return batches_in_flight(counters) < ACK_WINDOW;
}

std::expected<void, CommandError> deliver_tiles(SessionView& view, std::vector<DecodedTile> tiles,
                                                BatchSource source) {
    auto& frames = view.frames;
    const std::uint64_t seq = frames.counters.next_seq->fetch_add(1, std::memory_order_acq_rel);
    auto bytes =
        encode_tile_batch(std::move(tiles), frames.buffer_pool.small, frames.encode_buffer, seq);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (view.frame_ch.send_bytes(std::as_bytes(std::span{*bytes}))) {
        atomic_max(*frames.counters.sent_seq, seq);
    } else if (source == BatchSource::Egfx) {
        TLOG_WARN(SESSION_TARGET, "rdp send egfx frame failed, id: {}, err: {}", view.session_id,
                  "channel closed");
    } else {
        TLOG_WARN(tile_batch_target(source), "rdp send tile batch failed, id: {}, err: {}",
                  view.session_id, "channel closed");
    }
    recycle_frame(std::move(*bytes));
    return {};
}

std::expected<void, CommandError> deliver_decode_result(SessionView& view,
                                                        std::optional<DecodeResult> result,
                                                        BatchSource source) {
    if (!result) return std::unexpected(panicked());
    if (!*result) {
        // One update that cannot be shown is no reason to end the session.
        TLOG_WARN(tile_batch_target(source),
                  "rdp decode job failed, skipping its tiles, id: {}, err: {}", view.session_id,
                  result->error().to_string());
        return {};
    }
    auto& output = **result;
    recycle_pixel_buffers(view.frames.buffer_pool, std::move(output.recycle));
    if (output.tiles.empty()) return {};
    return deliver_tiles(view, std::move(output.tiles), source);
}

std::expected<void, CommandError> deliver_front_decode(SessionView& view) {
    DecodeHandle handle = std::move(view.decode_queue.front());
    view.decode_queue.pop_front();
    return deliver_decode_result(view, handle.take(), BatchSource::DecodeLoopBranch);
}

std::expected<void, CommandError> deliver_egfx_batch(SessionView& view, egfx::EgfxBatch batch) {
    if (batch.tiles.empty()) {
        tile_lists::release(std::move(batch.tiles));
        return {};
    }
    return deliver_tiles(view, std::move(batch.tiles), BatchSource::Egfx);
}

asio::awaitable<VoidResult> drain_one_decode(SessionView& view) {
    auto& queue = view.decode_queue;
    if (queue.empty())
        co_return VoidResult(
            std::unexpect,
            CommandError::internal_error("drain_one_decode: caller guarantees non-empty deque"));
    co_await queue.front().wait();
    DecodeHandle handle = std::move(queue.front());
    queue.pop_front();
    co_return deliver_decode_result(view, handle.take(), BatchSource::DecodeDrain);
}

asio::awaitable<VoidResult> drain_pending_decodes(SessionView& view) {
    while (!view.decode_queue.empty()) {
        auto r = co_await drain_one_decode(view);
        if (!r) co_return r;
    }
    co_return VoidResult{};
}

asio::awaitable<VoidResult> submit_decode_work(SessionView& view,
                                               std::vector<std::uint8_t> response,
                                               std::function<DecodeResult()> body) {
    while (view.decode_queue.size() >= DECODE_QUEUE_MAX) {
        auto r = co_await drain_one_decode(view);
        if (!r) co_return r;
    }
    if (!response.empty()) {
        if (auto ok = write_frame(view.writes, std::move(response)); !ok) co_return ok;
    }
    auto executor = co_await asio::this_coro::executor;
    view.decode_queue.push_back(DecodeHandle::start_with(executor, std::move(body)));
    co_return VoidResult{};
}

asio::awaitable<VoidResult> submit_decode_job(SessionView& view, DecodeJob job) {
    std::vector<std::uint8_t> response = std::exchange(job.response, {});
    auto shared = std::make_shared<DecodeJob>(std::move(job));
    std::function<DecodeResult()> body = [shared] { return decode_blocking(std::move(*shared)); };
    co_return co_await submit_decode_work(view, std::move(response), std::move(body));
}

asio::awaitable<std::expected<OutputVerdict, CommandError>> process_blocking(SessionView& view,
                                                                             StageWork work) {
    using Result = std::expected<OutputVerdict, CommandError>;
    // Every decode queued before this frame is delivered first: batches keep the server's order.
    if (auto drained = co_await drain_pending_decodes(view); !drained)
        co_return Result(std::unexpect, std::move(drained.error()));
    if (!view.active_stage)
        co_return Result(std::unexpect,
                         CommandError::internal_error("ActiveStage unavailable (prior panic?)"));
    if (!view.decoded_image) {
        view.active_stage.reset();
        co_return Result(std::unexpect,
                         CommandError::internal_error("DecodedImage unavailable (prior panic?)"));
    }
    using Outputs = std::expected<std::vector<StageOutput>, tessel::session::SessionError>;
    struct Lent {
        std::unique_ptr<tessel::session::ActiveStage> stage;
        std::unique_ptr<tessel::session::DecodedImage> image;
        std::optional<Outputs> outputs;
    };
    auto lent = std::make_shared<Lent>();
    lent->stage = std::move(view.active_stage);
    lent->image = std::move(view.decoded_image);
    // Named: g++ 12 destroys a temporary argument of an awaited coroutine twice.
    auto task = [lent, work = std::move(work)]() noexcept {
        try {
            lent->outputs.emplace(work(*lent->stage, *lent->image));
            return true;
        } catch (...) {
            // Both are lost with the task.
            lent->stage.reset();
            lent->image.reset();
            return false;
        }
    };
    const bool ok = co_await runtime::run_blocking(std::move(task));
    if (!ok) co_return Result(std::unexpect, panicked());
    view.active_stage = std::move(lent->stage);
    view.decoded_image = std::move(lent->image);
    auto& outputs = *lent->outputs;
    if (!outputs)
        co_return Result(std::unexpect, CommandError::internal_error("process pdu: " +
                                                                     outputs.error().to_string()));
    co_return output_handler(view, std::move(*outputs));
}

asio::awaitable<std::expected<OutputVerdict, CommandError>> process_pdu_blocking(
    SessionView& view, tessel::async::Pdu pdu) {
    const auto action = pdu.kind == tessel::pdu::FrameKind::FastPath
                            ? tessel::session::FrameAction::FastPath
                            : tessel::session::FrameAction::X224;
    StageWork work = [action, bytes = std::move(pdu.bytes)](tessel::session::ActiveStage& stage,
                                                            tessel::session::DecodedImage& image) {
        return stage.process(image, action, bytes.span());
    };
    co_return co_await process_blocking(view, std::move(work));
}

}  // namespace tolvarin::rdp::session
