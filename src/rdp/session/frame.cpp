// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/session/frame.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rdp/parallel.hpp"

namespace tolvarin::rdp::session {

namespace {

namespace asio = boost::asio;
using VoidResult = std::expected<void, RdpSessionError>;

RdpSessionError panicked() {
    return RdpSessionError::make(RdpSessionError::Kind::Aborted, "spawn_blocking panicked");
}

void decode_rfx(decoder::RfxFrameWork& frame, DecodeOutput& out) {
    const std::size_t n = frame.tiles.size();
    if (frame.buffers.size() < n) frame.buffers.resize(n);
    for (auto& slot : frame.buffers)
        if (!slot) slot.emplace(SMALL_TILE_BYTES, 0);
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

std::expected<void, RdpSessionError> decode_bitmaps(decoder::BitmapWork& work, DecodeOutput& out) {
    const std::size_t n = work.jobs.size();
    if (work.buffers.size() < n) work.buffers.resize(n);
    std::uint64_t pixels = 0;
    for (const auto& j : work.jobs) pixels += std::uint64_t{j.width} * j.height;
    using One = std::expected<DecodedTile, GraphicsError>;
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
        if (!r)
            return std::unexpected(
                RdpSessionError::from(RdpSessionError::Kind::Graphics, r.error()));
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

bool covers(const DecodedTile& outer, const DecodedTile& t) noexcept {
    return outer.x <= t.x && outer.y <= t.y &&
           std::uint32_t{t.x} + t.width <= std::uint32_t{outer.x} + outer.width &&
           std::uint32_t{t.y} + t.height <= std::uint32_t{outer.y} + outer.height;
}

}  // namespace

DecodeResult decode_blocking(DecodeJob job) {
    DecodeOutput out;
    out.tiles.reserve(64);
    if (auto* surface = std::get_if<decoder::SurfaceBitsWork>(&job)) {
        for (auto& frame : surface->frames) decode_rfx(frame, out);
        return out;
    }
    if (auto ok = decode_bitmaps(std::get<decoder::BitmapWork>(job), out); !ok)
        return std::unexpected(std::move(ok.error()));
    return out;
}

bool egfx_window_open(const FrameCounters& counters) noexcept {
    return batches_in_flight(counters) < ACK_WINDOW;
}

std::optional<std::chrono::steady_clock::time_point> decoded_tiles_due(const SessionState& state) {
    if (state.pending_tiles.empty() && !state.dirty) return std::nullopt;
    return state.last_batch_at +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(state.frame_interval);
}

std::expected<void, RdpSessionError> flush_decoded_tiles(SessionView view, BatchSource source) {
    auto& state = view.state;
    if (state.pending_tiles.empty()) return deliver_graphics(view);
    auto tiles = std::move(state.pending_tiles);
    state.pending_tiles = {};
    state.pending_bytes = 0;
    return deliver_tiles(view, std::move(tiles), source);
}

std::expected<void, RdpSessionError> queue_decoded_tiles(SessionView view,
                                                         std::vector<DecodedTile> tiles,
                                                         BatchSource source) {
    auto& state = view.state;
    // The image's graphics that wait are older than these tiles.
    if (auto ok = deliver_graphics(view); !ok) return ok;
    auto& pending = state.pending_tiles;
    std::vector<PixelBuffer> unused;
    for (auto& tile : tiles) {
        // A waiting tile that the new one covers whole would only be painted over.
        std::erase_if(pending, [&](DecodedTile& old) {
            if (!covers(tile, old)) return false;
            state.pending_bytes -= old.pixels.size();
            unused.push_back(std::move(old.pixels));
            return true;
        });
        state.pending_bytes += tile.pixels.size();
        pending.push_back(std::move(tile));
    }
    if (!unused.empty()) recycle_pixel_buffers(state.buffer_pool, std::move(unused));
    if (std::chrono::steady_clock::now() - state.last_batch_at < state.frame_interval &&
        state.pending_bytes < PENDING_BYTES_MAX)
        return {};
    return flush_decoded_tiles(view, source);
}

std::expected<void, RdpSessionError> deliver_tiles(SessionView view, std::vector<DecodedTile> tiles,
                                                   BatchSource source) {
    auto& state = view.state;
    // What waits goes first; the list given here is painted over it.
    if (source == BatchSource::Egfx) {
        if (auto ok = flush_decoded_tiles(view, BatchSource::DecodeLoopBranch); !ok) return ok;
    }
    state.last_batch_at = std::chrono::steady_clock::now();
    const std::uint64_t seq = state.counters.next_seq->fetch_add(1, std::memory_order_acq_rel);
    auto bytes =
        encode_tile_batch(std::move(tiles), state.buffer_pool.small, state.encode_buffer, seq);
    if (!bytes)
        return std::unexpected(
            RdpSessionError::from(RdpSessionError::Kind::Graphics, bytes.error()));
    if (view.frame_ch.send_bytes(std::as_bytes(std::span{*bytes}))) {
        atomic_max(*state.counters.sent_seq, seq);
    } else if (source == BatchSource::Egfx) {
        TLOG_WARN(SESSION_TARGET, "rdp send egfx frame failed, id: {}, err: {}", *state.session_id,
                  "channel closed");
    } else {
        TLOG_WARN(tile_batch_target(source), "rdp send tile batch failed, id: {}, err: {}",
                  *state.session_id, "channel closed");
    }
    recycle_frame(std::move(*bytes));
    return {};
}

std::expected<void, RdpSessionError> deliver_decode_result(SessionView view,
                                                           std::optional<DecodeResult> result,
                                                           BatchSource source) {
    if (!result) return std::unexpected(panicked());
    if (!*result) {
        // One update that cannot be shown is no reason to end the session.
        TLOG_WARN(tile_batch_target(source),
                  "rdp decode job failed, skipping its tiles, id: {}, err: {}",
                  *view.state.session_id, result->error().to_string());
        return {};
    }
    auto& output = **result;
    recycle_pixel_buffers(view.state.buffer_pool, std::move(output.recycle));
    if (output.tiles.empty()) return {};
    return queue_decoded_tiles(view, std::move(output.tiles), source);
}

std::expected<void, RdpSessionError> deliver_front_decode(SessionView view) {
    DecodeHandle handle = std::move(view.state.decode_queue.front());
    view.state.decode_queue.pop_front();
    return deliver_decode_result(view, handle.take(), BatchSource::DecodeLoopBranch);
}

std::expected<void, RdpSessionError> deliver_egfx_batch(SessionView view, egfx::EgfxBatch batch) {
    if (batch.tiles.empty()) {
        tile_lists::release(std::move(batch.tiles));
        return {};
    }
    return deliver_tiles(view, std::move(batch.tiles), BatchSource::Egfx);
}

asio::awaitable<VoidResult> drain_one_decode(SessionView view) {
    auto& queue = view.state.decode_queue;
    if (queue.empty())
        co_return VoidResult(
            std::unexpect,
            RdpSessionError::make(RdpSessionError::Kind::Invariant,
                                  "drain_one_decode: caller guarantees non-empty deque"));
    auto result = co_await queue.front().wait();
    queue.pop_front();
    co_return deliver_decode_result(view, std::move(result), BatchSource::DecodeDrain);
}

asio::awaitable<VoidResult> drain_pending_decodes(SessionView view) {
    while (!view.state.decode_queue.empty()) {
        auto r = co_await drain_one_decode(view);
        if (!r) co_return r;
    }
    co_return VoidResult{};
}

asio::awaitable<VoidResult> submit_decode_work(SessionView view, std::vector<std::uint8_t> response,
                                               std::function<DecodeResult()> body) {
    auto& state = view.state;
    while (state.decode_queue.size() >= DECODE_QUEUE_LIMIT) {
        auto r = co_await drain_one_decode(view);
        if (!r) co_return r;
    }
    if (!response.empty()) {
        if (auto ok = write_frame(view.writes, std::move(response)); !ok) co_return ok;
    }
    auto executor = co_await asio::this_coro::executor;
    auto [handle, completer] = DecodeHandle::make(executor, state.waker);
    // A body that throws leaves the completer without a result: an abnormal end.
    asio::post(runtime::blocking(),
               [completer = std::move(completer), body = std::move(body)]() mutable {
                   try {
                       completer.complete(body());
                   } catch (const std::exception& e) {
                       TLOG_ERROR(FRAME_TARGET, "rdp decode job failed abnormally: {}", e.what());
                   } catch (...) {
                       TLOG_ERROR(FRAME_TARGET, "rdp decode job failed abnormally");
                   }
               });
    state.decode_queue.push_back(std::move(handle));
    co_return VoidResult{};
}

asio::awaitable<VoidResult> submit_decode_job(SessionView view, DecodeJob job) {
    std::vector<std::uint8_t> response;
    if (auto* surface = std::get_if<decoder::SurfaceBitsWork>(&job))
        response = std::exchange(surface->response, {});
    auto shared = std::make_shared<DecodeJob>(std::move(job));
    std::function<DecodeResult()> body = [shared] { return decode_blocking(std::move(*shared)); };
    co_return co_await submit_decode_work(view, std::move(response), std::move(body));
}

asio::awaitable<std::expected<OutputVerdict, RdpSessionError>> process_blocking(SessionView view,
                                                                                StageWork work) {
    using Result = std::expected<OutputVerdict, RdpSessionError>;
    auto& state = view.state;
    // Every decode queued before this frame is delivered first: batches keep the server's order.
    if (auto drained = co_await drain_pending_decodes(view); !drained)
        co_return Result(std::unexpect, std::move(drained.error()));
    if (!state.active_stage) co_return Result(std::unexpect, RdpSessionError::stage_unavailable());
    if (!state.decoded_image) {
        state.active_stage.reset();
        co_return Result(std::unexpect, RdpSessionError::image_unavailable());
    }
    using Outputs = std::expected<std::vector<StageOutput>, tessel::session::SessionError>;
    struct Lent {
        std::unique_ptr<tessel::session::ActiveStage> stage;
        std::unique_ptr<tessel::session::DecodedImage> image;
        std::optional<Outputs> outputs;
    };
    auto lent = std::make_shared<Lent>();
    lent->stage = std::make_unique<tessel::session::ActiveStage>(std::move(*state.active_stage));
    lent->image = std::make_unique<tessel::session::DecodedImage>(std::move(*state.decoded_image));
    state.active_stage.reset();
    state.decoded_image.reset();
    // Named: g++ 12 destroys a temporary argument of an awaited coroutine twice.
    auto task = [lent, work = std::move(work)]() noexcept {
        try {
            lent->outputs.emplace(work(*lent->stage, *lent->image));
            return true;
        } catch (const std::exception& e) {
            // Both are lost with the task.
            TLOG_ERROR(SESSION_TARGET, "rdp active stage failed abnormally: {}", e.what());
            lent->stage.reset();
            lent->image.reset();
            return false;
        } catch (...) {
            TLOG_ERROR(SESSION_TARGET, "rdp active stage failed abnormally");
            lent->stage.reset();
            lent->image.reset();
            return false;
        }
    };
    const bool ok = co_await runtime::run_blocking(std::move(task));
    if (!ok) co_return Result(std::unexpect, panicked());
    state.active_stage.emplace(std::move(*lent->stage));
    state.decoded_image.emplace(std::move(*lent->image));
    auto& outputs = *lent->outputs;
    if (!outputs)
        co_return Result(std::unexpect,
                         RdpSessionError::caused(RdpSessionError::Kind::Protocol, "process pdu",
                                                 core::ErrorSource(outputs.error())));
    co_return co_await output_handler(view, std::move(*outputs));
}

asio::awaitable<std::expected<OutputVerdict, RdpSessionError>> process_pdu_blocking(
    SessionView view, tessel::session::FrameAction action, std::vector<std::uint8_t> frame) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(frame));
    StageWork work = [action, bytes](tessel::session::ActiveStage& stage,
                                     tessel::session::DecodedImage& image) {
        return stage.process(image, action, *bytes);
    };
    co_return co_await process_blocking(view, std::move(work));
}

}  // namespace tolvarin::rdp::session
