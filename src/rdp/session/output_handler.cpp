// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rdp/session/output_handler.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/log.hpp"
#include "rdp/session/frame.hpp"
#include "rdp/session/reactivation.hpp"

namespace tolvarin::rdp::session {

namespace so = tessel::session::stage_output;

FrameCounters make_frame_counters() {
    return {std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<std::uint64_t>>(1),
            std::make_shared<std::atomic<std::uint64_t>>(0)};
}

void atomic_max(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    while (current < value &&
           !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
    }
}

std::uint64_t batches_in_flight(const FrameCounters& counters) noexcept {
    const std::uint64_t sent = counters.sent_seq->load(std::memory_order_acquire);
    const std::uint64_t acked = counters.acked_seq->load(std::memory_order_acquire);
    return sent > acked ? sent - acked : 0;
}

void add_dirty_rect(SessionState& state, const InclusiveRectangle& rect) {
    auto& rects = state.dirty_rects;
    if (rects.size() < DIRTY_RECTS_MAX) {
        rects.push_back(rect);
    } else {
        InclusiveRectangle all = rect;
        for (const auto& r : rects) all = tessel::session::union_of(all, r);
        rects.clear();
        rects.push_back(all);
    }
    state.dirty = true;
}

std::expected<void, RdpSessionError> write_frame(const WriteQueueSender& writes,
                                                 std::vector<std::uint8_t> frame) {
    if (!writes.push(std::move(frame))) return std::unexpected(RdpSessionError::writer_closed());
    return {};
}

namespace pointer_message {
namespace {

constexpr std::uint8_t key(std::uint8_t field, std::uint8_t wire_type) {
    return static_cast<std::uint8_t>(field << 3 | wire_type);
}
constexpr std::uint8_t VARINT = 0;
constexpr std::uint8_t LEN = 2;

std::size_t varint_field_len(std::uint64_t v) {
    return v == 0 ? 0 : 1 + protobuf::varint_len(v);
}
void put_varint_field(std::vector<std::uint8_t>& out, std::uint8_t field, std::uint64_t v) {
    if (v == 0) return;
    out.push_back(key(field, VARINT));
    protobuf::write_varint(out, v);
}

// One outer length-delimited field around `inner_len` bytes that `fill` appends.
template <class Fill>
std::vector<std::uint8_t> message(std::uint8_t field, std::size_t inner_len, const Fill& fill) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + protobuf::varint_len(inner_len) + inner_len);
    out.push_back(key(field, LEN));
    protobuf::write_varint(out, inner_len);
    fill(out);
    return out;
}

}  // namespace

std::vector<std::uint8_t> default_pointer() {
    return message(1, 0, [](auto&) {});
}
std::vector<std::uint8_t> hidden() {
    return message(2, 0, [](auto&) {});
}
std::vector<std::uint8_t> position(std::uint16_t x, std::uint16_t y) {
    const std::size_t len = varint_field_len(x) + varint_field_len(y);
    return message(4, len, [&](auto& out) {
        put_varint_field(out, 1, x);
        put_varint_field(out, 2, y);
    });
}
std::vector<std::uint8_t> bitmap(const tessel::session::DecodedPointer& p) {
    const auto& data = p.bitmap_data;
    const std::size_t data_len =
        data.empty() ? 0 : 1 + protobuf::varint_len(data.size()) + data.size();
    const std::size_t len = varint_field_len(p.hotspot_x) + varint_field_len(p.hotspot_y) +
                            varint_field_len(p.width) + varint_field_len(p.height) + data_len;
    return message(3, len, [&](auto& out) {
        put_varint_field(out, 1, p.hotspot_x);
        put_varint_field(out, 2, p.hotspot_y);
        put_varint_field(out, 3, p.width);
        put_varint_field(out, 4, p.height);
        if (!data.empty()) {
            out.push_back(key(5, LEN));
            protobuf::write_varint(out, data.size());
            out.insert(out.end(), data.begin(), data.end());
        }
    });
}

}  // namespace pointer_message

std::vector<Tile> extract_tiles(std::span<const InclusiveRectangle> rects,
                                const tessel::session::DecodedImage& image) {
    std::vector<Tile> tiles;
    tiles.reserve(rects.size());
    const std::size_t image_w = image.width();
    const std::size_t image_h = image.height();
    const std::size_t stride = image.stride();
    const auto data = image.data();
    for (const auto& r : rects) {
        // Clipped to the image first: an inverted rectangle would otherwise wrap to a width of
        // up to 65,535 and read the following rows as its own.
        if (r.right < r.left || r.bottom < r.top) continue;
        if (r.left >= image_w || r.top >= image_h) continue;
        const std::size_t left = r.left;
        const std::size_t top = r.top;
        const std::size_t right = std::min<std::size_t>(r.right, image_w - 1);
        const std::size_t bottom = std::min<std::size_t>(r.bottom, image_h - 1);
        const std::size_t w = right - left + 1;
        const std::size_t h = bottom - top + 1;
        Tile tile;
        tile.pixels.assign(w * h * 4, 0);
        const std::size_t row_bytes = w * 4;
        for (std::size_t row = 0; row < h; ++row) {
            const std::size_t from = (top + row) * stride + left * 4;
            if (from + row_bytes > data.size()) break;
            std::memcpy(tile.pixels.data() + row * row_bytes, data.data() + from, row_bytes);
        }
        tile.x = static_cast<std::uint32_t>(left);
        tile.y = static_cast<std::uint32_t>(top);
        tile.width = static_cast<std::uint32_t>(w);
        tile.height = static_cast<std::uint32_t>(h);
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

bool is_send_data_request_on(std::span<const std::uint8_t> frame, std::uint16_t channel) noexcept {
    return frame.size() >= 12 && frame[0] == 3 && frame[5] == 0xF0 && frame[7] == 0x64 &&
           ((std::uint16_t{frame[10]} << 8) | frame[11]) == channel;
}

namespace {

void send_pointer(const SessionView& view, const std::vector<std::uint8_t>& message) {
    if (!view.pointer_ch.send_bytes(std::as_bytes(std::span{message})))
        TLOG_WARN(OUTPUT_HANDLER_TARGET, "rdp send pointer failed, id: {}, err: {}",
                  *view.state.session_id, "channel closed");
}

void write_sequence(std::vector<std::uint8_t>& out, std::uint64_t seq) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
}

void clear_dirty(SessionState& state) {
    state.dirty_rects.clear();
    state.dirty = false;
}

}  // namespace

std::expected<void, RdpSessionError> deliver_graphics(const SessionView& view) {
    auto& state = view.state;
    if (!state.dirty) return {};
    state.last_batch_at = std::chrono::steady_clock::now();
    // Taken before the tiles exist: a batch that comes out empty leaves a gap.
    const std::uint64_t seq = state.counters.next_seq->fetch_add(1, std::memory_order_acq_rel);
    if (!state.decoded_image)
        return std::unexpected(
            RdpSessionError::make(RdpSessionError::Kind::Aborted, "DecodedImage unavailable"));
    auto tiles = extract_tiles(state.dirty_rects, *state.decoded_image);
    if (tiles.empty()) {
        clear_dirty(state);
        return {};
    }
    auto& buf = state.encode_buffer;
    buf.clear();
    write_sequence(buf, seq);
    if (auto ok = TileBatch::encode_tiles(tiles, buf); !ok)
        return std::unexpected(RdpSessionError::caused(
            RdpSessionError::Kind::Graphics, "protobuf encode", core::ErrorSource(ok.error())));
    std::vector<std::uint8_t> bytes = std::move(buf);
    buf = {};
    buf.reserve(next_scratch_capacity(bytes.size()));
    tiles.clear();
    clear_dirty(state);
    if (view.frame_ch.send_bytes(std::as_bytes(std::span{bytes})))
        atomic_max(*state.counters.sent_seq, seq);
    else
        TLOG_WARN(OUTPUT_HANDLER_TARGET, "rdp send frame batch failed (channel closed), id: {}",
                  *state.session_id);
    return {};
}

namespace {

// Adds this call's held-back bytes (saturating) and reports the cap.
bool add_deferred(SessionState& state, std::uint64_t deferred) {
    auto& total = state.resize.deferred_bytes;
    constexpr auto max = std::numeric_limits<std::size_t>::max();
    total = deferred > max - total ? max : total + static_cast<std::size_t>(deferred);
    if (total <= DEFERRED_BYTES_CAP) return false;
    TLOG_WARN(RESIZE_LOG_TARGET,
              "deferred SVC bytes exceeded cap ({} MB), aborting resize as safety net",
              total / 1'048'576);
    return true;
}

}  // namespace

boost::asio::awaitable<std::expected<OutputVerdict, RdpSessionError>> output_handler(
    SessionView view, std::vector<StageOutput> outputs) {
    using Result = std::expected<OutputVerdict, RdpSessionError>;
    auto& state = view.state;
    const std::string& id = *state.session_id;
    OutputVerdict verdict;
    std::uint64_t deferred = 0;
    for (auto& output : outputs) {
        if (auto* frame = std::get_if<so::ResponseFrame>(&output)) {
            if (state.resize.suppress && state.rdpdr_channel_id &&
                is_send_data_request_on(frame->bytes, *state.rdpdr_channel_id)) {
                deferred += frame->bytes.size();
                state.resize.deferred_svc.push_back(std::move(frame->bytes));
                continue;
            }
            if (auto ok = write_frame(view.writes, std::move(frame->bytes)); !ok)
                co_return Result(std::unexpect, std::move(ok.error()));
        } else if (auto* update = std::get_if<so::GraphicsUpdate>(&output)) {
            add_dirty_rect(state, update->rect);
        } else if (std::holds_alternative<so::PointerDefault>(output)) {
            send_pointer(view, pointer_message::default_pointer());
        } else if (std::holds_alternative<so::PointerHidden>(output)) {
            send_pointer(view, pointer_message::hidden());
        } else if (auto* pos = std::get_if<so::PointerPosition>(&output)) {
            send_pointer(view, pointer_message::position(pos->x, pos->y));
        } else if (auto* bmp = std::get_if<so::PointerBitmap>(&output)) {
            if (bmp->pointer) send_pointer(view, pointer_message::bitmap(*bmp->pointer));
        } else if (auto* terminate = std::get_if<so::Terminate>(&output)) {
            TLOG_INFO(SESSION_TARGET, "rdp receive terminate message, id: {}, reason: {}", id,
                      terminate->reason.to_string());
            verdict.kind = OutputVerdict::Kind::End;
            verdict.fail_pending_resize = add_deferred(state, deferred);
            co_return verdict;
        } else if (auto* deactivate = std::get_if<so::DeactivateAll>(&output)) {
            TLOG_INFO(SESSION_TARGET, "rdp received DeactivateAll, id: {}. Starting reactivation.",
                      id);
            verdict.fail_pending_resize = add_deferred(state, deferred);
            // The graphics gathered so far stay for a later batch.
            auto done = co_await reactivate(state, std::move(deactivate->sequence));
            if (!done) co_return Result(std::unexpect, std::move(done.error()));
            co_return verdict;
        }
        // MultitransportRequest and AutoDetect need no answer.
    }
    if (state.dirty) {
        // Decode tiles that wait are older than these graphics: they go first. The graphics
        // themselves go at once: gathered over several server frames, their rectangles would
        // merge into boxes far larger than what changed (at most 4 tiles a batch).
        if (!state.pending_tiles.empty()) {
            if (auto ok = flush_decoded_tiles(view, BatchSource::DecodeLoopBranch); !ok)
                co_return Result(std::unexpect, std::move(ok.error()));
        }
        if (auto ok = deliver_graphics(view); !ok)
            co_return Result(std::unexpect, std::move(ok.error()));
    }
    verdict.fail_pending_resize = add_deferred(state, deferred);
    co_return verdict;
}

}  // namespace tolvarin::rdp::session
