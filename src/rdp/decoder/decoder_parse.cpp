// The parse phase of the fast-path decoder: Bitmap updates into jobs, Surface Commands into
// RemoteFX frames with one arena each, and the Frame Acknowledges they call for.
#include <fmt/format.h>

#include <limits>

#include "core/log.hpp"
#include "rdp/decoder/decoder.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/fast_path/fast_path_update.hpp"
#include "tessel/pdu/frame_ack.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tolvarin::rdp::decoder {

namespace fp = tessel::pdu::fast_path;
namespace rfx = tessel::pdu::codecs::rfx;
using Kind = GraphicsError::Kind;

namespace {

constexpr std::string_view TARGET = "tolvarin_desktop_lib::rdp::decoder";
// Surface Bits carrying another codec id are passed over without an error, so the rest of the
// update is still handled.
constexpr std::uint8_t RFX_CODEC_ID = 3;

// Turns a library error of whatever type into a GraphicsError, keeping the original as its source
// so the cause still shows beneath the context text.
template <class E>
GraphicsError with_context(Kind kind, std::string context, const E& source) {
    return GraphicsError::caused(kind, std::move(context), core::ErrorSource(source));
}

// First step of both decode entry points below. A parse failure comes back as Kind::Parse; whether
// the update is of the kind the caller handles is left for the caller to test on the variant.
std::expected<fp::FastPathUpdate, GraphicsError> decode_body(fp::UpdateCode code,
                                                             tessel::core::Bytes body) {
    tessel::core::ReadCursor cur{body};
    auto update = fp::decode_update(code, cur);
    if (!update) return std::unexpected(with_context(Kind::Parse, "PDU decode", update.error()));
    return std::move(*update);
}

// Copies one frame's tile data into its arena and records where each component lies.
std::expected<RfxFrameWork, GraphicsError> build_frame(const rfx::TileSet& set,
                                                       const fp::SurfaceBits& bits,
                                                       std::uint16_t entropy,
                                                       SessionBufferPool& pool) {
    // Sized before anything is copied, for two reasons: tile jobs store 32-bit offsets and
    // lengths, so a larger arena could not be addressed, and the sum lets the arena be reserved in
    // one go.
    std::uint64_t total = 0;
    for (const auto& t : set.tiles) total += t.y_data.size() + t.cb_data.size() + t.cr_data.size();
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(GraphicsError::make(
            Kind::Limit, fmt::format("RFX arena too large: {} bytes exceeds u32 range", total)));
    }
    RfxFrameWork frame;
    frame.shared = {bits.left, bits.top, bits.right, bits.bottom, set.quants, {}, entropy};
    // With the full size reserved, the inserts below do not reallocate. Jobs hold offsets rather
    // than pointers, so they also stay right when the frame and its arena are moved.
    frame.shared.arena.reserve(static_cast<std::size_t>(total));
    for (const auto& t : set.tiles) {
        RfxTileJob job;
        job.x_index = t.x_idx;
        job.y_index = t.y_idx;
        job.quant_y = t.quant_idx_y;
        job.quant_cb = t.quant_idx_cb;
        job.quant_cr = t.quant_idx_cr;
        struct Part {
            tessel::core::Bytes data;
            std::uint32_t* offset;
            std::uint32_t* length;
        };
        // Lays the components end to end in the order Y, Cb, Cr. With sizes 100, 40 and 30, the
        // first tile gets offsets 0, 100 and 140, and the next tile's Y starts at 170. The offset
        // must be taken before the insert, since it is the arena's size at that moment.
        for (const Part& p : {Part{t.y_data, &job.y_offset, &job.y_length},
                              Part{t.cb_data, &job.cb_offset, &job.cb_length},
                              Part{t.cr_data, &job.cr_offset, &job.cr_length}}) {
            // The total fits 32 bits, so every offset and length does too.
            *p.offset = static_cast<std::uint32_t>(frame.shared.arena.size());
            *p.length = static_cast<std::uint32_t>(p.data.size());
            frame.shared.arena.insert(frame.shared.arena.end(), p.data.begin(), p.data.end());
        }
        frame.tiles.push_back(job);
    }
    // One buffer per tile, in number equal to the jobs just built. This comes last, after the size
    // check, so a frame refused for its size has taken nothing from the pool.
    frame.buffers = prepare_tile_buffers(frame.tiles.size(), pool);
    return frame;
}

// The RemoteFX blocks of one Surface Bits command.
std::expected<void, GraphicsError> parse_rfx(DecoderState& state, const fp::SurfaceBits& bits,
                                             SessionBufferPool& pool,
                                             std::vector<RfxFrameWork>& frames) {
    tessel::core::ReadCursor cur{bits.bitmap.data};
    // Each call consumes one block from the shared cursor, so the order of the calls below is the
    // block order the stream must have. Running out of data inside a frame surfaces here as a
    // parse error.
    const auto next = [&]() -> std::expected<rfx::Block, GraphicsError> {
        auto block = rfx::Block::decode(cur);
        if (!block) return std::unexpected(with_context(Kind::Parse, "PDU decode", block.error()));
        return std::move(*block);
    };
    // Walks the blocks until the data is used up. Channels and Context update the session state; a
    // FrameBegin must be followed directly by Region, TileSet and FrameEnd, and anything else in
    // those places is a Sequence error.
    while (!cur.is_empty()) {
        auto block = next();
        if (!block) return std::unexpected(std::move(block).error());
        if (const auto* ch = std::get_if<rfx::Channels>(&block->kind)) {
            // An empty channel list leaves the earlier size in place and keeps the index below in
            // range. Only the first channel's size is kept.
            if (!ch->channels.empty()) {
                state.channel_width = static_cast<std::uint16_t>(ch->channels[0].width);
                state.channel_height = static_cast<std::uint16_t>(ch->channels[0].height);
            }
            continue;
        }
        if (const auto* ctx = std::get_if<rfx::Context>(&block->kind)) {
            // Kept in the session state rather than locally: a later frame, even one in another
            // command, that comes without its own Context block is built with this value.
            state.entropy_algorithm = ctx->entropy_algorithm;
            continue;
        }
        if (!std::holds_alternative<rfx::FrameBegin>(block->kind)) continue;
        auto region = next();
        if (!region) return std::unexpected(std::move(region).error());
        // The Region is checked for its place in the sequence only; its contents are not used for
        // the frame.
        if (!std::holds_alternative<rfx::Region>(region->kind)) {
            return std::unexpected(
                GraphicsError::make(Kind::Sequence, "Expected RFX Region block"));
        }
        auto tiles = next();
        if (!tiles) return std::unexpected(std::move(tiles).error());
        // Points into `tiles`, which therefore has to stay alive and unmoved until build_frame has
        // copied the data out.
        const auto* set = std::get_if<rfx::TileSet>(&tiles->kind);
        if (!set)
            return std::unexpected(
                GraphicsError::make(Kind::Sequence, "Expected RFX TileSet block"));
        auto end = next();
        if (!end) return std::unexpected(std::move(end).error());
        if (!std::holds_alternative<rfx::FrameEnd>(end->kind)) {
            return std::unexpected(
                GraphicsError::make(Kind::Sequence, "Expected RFX FrameEnd block"));
        }
        // Built only once the FrameEnd has been seen, so a frame cut short never borrows buffers.
        // Frames already appended stay in the caller's list when a later block fails; the caller
        // is the one that gives their buffers back.
        auto frame = build_frame(*set, bits, state.entropy_algorithm, pool);
        if (!frame) return std::unexpected(std::move(frame).error());
        frames.push_back(std::move(*frame));
    }
    return {};
}

}  // namespace

// Logs the codec when it differs from the last one noted, so a steady stream of updates yields one
// line rather than one per update.
void note_codec(DecoderState& state, std::string_view codec) {
    if (state.last_codec == codec) return;
    state.last_codec = std::string(codec);
    TLOG_INFO(TARGET, "RDP session codec: {}, id: {}", codec, state.session_id);
}

// Returns exactly n filled entries, drawn from the back of the small pool while it lasts and newly
// allocated after that. With 3 pooled buffers and n = 5, three are reused and two are new. The
// entries are optional so that a buffer can later be taken out of its place.
std::vector<std::optional<PixelBuffer>> prepare_tile_buffers(std::size_t n,
                                                             SessionBufferPool& pool) {
    std::vector<std::optional<PixelBuffer>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        PixelBuffer b;
        if (!pool.small.buffers.empty()) {
            b = std::move(pool.small.buffers.back());
            pool.small.buffers.pop_back();
        }
        // A reused buffer keeps its bytes: every consumer overwrites it.
        b.resize(SMALL_TILE_BYTES);
        out.emplace_back(std::move(b));
    }
    return out;
}

// Slot 0 holds the first buffer and slot 1 the other; whatever the slot held before is replaced.
void store_frame_buffer(DecoderState& state, std::vector<std::uint8_t> buffer, bool first) {
    state.frame_buffers[first ? 0 : 1] = std::move(buffer);
}

std::expected<std::optional<BitmapWork>, GraphicsError> decode_fast_path_update(
    fp::UpdateCode code, tessel::core::Bytes body, SessionBufferPool& pool) {
    auto update = decode_body(code, body);
    if (!update) return std::unexpected(std::move(update).error());
    const auto* bitmaps = std::get_if<fp::BitmapUpdateData>(&*update);
    // An update of another kind is no error: it yields nothing. A bitmap update whose rectangles
    // are all empty is different and yields work without jobs.
    if (!bitmaps) return std::nullopt;
    BitmapWork work;
    for (const auto& r : bitmaps->rectangles) {
        if (r.width == 0 || r.height == 0) continue;
        // The job owns a copy of the pixels, so it does not depend on the update body. The wire's
        // right and bottom are inclusive and become exclusive here: 1023 becomes 1024. The sum is
        // done in 32 bits and capped, so 65535 stays 65535 instead of wrapping to 0.
        work.jobs.push_back(BitmapJob{
            .data = {r.bitmap_data.begin(), r.bitmap_data.end()},
            .x = r.rectangle.left,
            .y = r.rectangle.top,
            .width = r.width,
            .height = r.height,
            .right = static_cast<std::uint16_t>(
                std::min<std::uint32_t>(std::uint32_t{r.rectangle.right} + 1, 65'535)),
            .bottom = static_cast<std::uint16_t>(
                std::min<std::uint32_t>(std::uint32_t{r.rectangle.bottom} + 1, 65'535)),
            .bits_per_pixel = r.bits_per_pixel,
            .compressed = (r.compression_flags & fp::BITMAP_COMPRESSION) != 0,
        });
    }
    // Counted from the jobs, not the rectangles, so skipped empty rectangles take no buffer.
    work.buffers = prepare_tile_buffers(work.jobs.size(), pool);
    return work;
}

// Goes through the commands in order, gathering RemoteFX frames and the encoded acknowledges side
// by side. Nothing is sent here: the acknowledge bytes are handed back in the work for the caller
// to deal with.
std::expected<std::optional<SurfaceBitsWork>, GraphicsError> decode_surface_bits(
    DecoderState& state, fp::UpdateCode code, tessel::core::Bytes body, SessionBufferPool& pool) {
    auto update = decode_body(code, body);
    if (!update) return std::unexpected(std::move(update).error());
    const auto* commands = std::get_if<fp::SurfaceCommands>(&*update);
    if (!commands) return std::nullopt;
    SurfaceBitsWork work;
    tessel::core::WriteBuf response;
    // A failure drops everything of this update; the buffers go back to the pool.
    const auto discard = [&](GraphicsError error) {
        std::vector<PixelBuffer> buffers;
        for (auto& f : work.frames)
            for (auto& b : f.buffers)
                if (b) buffers.push_back(std::move(*b));
        recycle_pixel_buffers(pool, std::move(buffers));
        return std::unexpected(std::move(error));
    };
    for (const auto& command : commands->commands) {
        if (const auto* marker = std::get_if<fp::FrameMarkerPdu>(&command)) {
            // Only the end of a frame is acknowledged. A marker without a frame id is answered
            // with id 0.
            if (marker->frame_action != fp::FrameAction::End) continue;
            tessel::pdu::rdp::ShareDataHeader ack{
                .pdu = tessel::pdu::rdp::ShareDataPdu{tessel::pdu::FrameAcknowledgePdu{
                    marker->frame_id.value_or(0)}},
                .stream_priority = tessel::pdu::rdp::StreamPriority::Medium,
                .compression_flags = {},
                .compression_type = tessel::pdu::rdp::CompressionType::K8};
            auto r =
                tessel::pdu::rdp::encode_share_control(state.user_channel_id, state.io_channel_id,
                                                       state.share_id, std::move(ack), response);
            if (!r) return discard(with_context(Kind::Encode, "encode_share_data", r.error()));
            continue;
        }
        // Whatever is not a marker has to be Surface Bits: std::get throws on any other
        // alternative, so a new command type needs its own branch before this line.
        const auto& bits = std::get<fp::SurfaceBits>(command);
        if (bits.bitmap.codec_id != RFX_CODEC_ID) continue;
        // Both comparisons are strict because the edges are exclusive: left 64 with right 64 is an
        // empty rectangle. The command is skipped before its blocks are parsed, so they do not
        // touch the session state either.
        if (!(bits.left < bits.right && bits.top < bits.bottom)) {
            TLOG_WARN(TARGET,
                      "Skipping SurfaceBits with invalid dest rect: l={} t={} r={} b={}, id: {}",
                      bits.left, bits.top, bits.right, bits.bottom, state.session_id);
            continue;
        }
        if (auto r = parse_rfx(state, bits, pool, work.frames); !r) {
            return discard(std::move(r).error());
        }
    }
    const auto bytes = response.filled();
    work.response.assign(bytes.begin(), bytes.end());
    // An update with only an end marker still returns work, since its acknowledge has to go out
    // even though there are no frames to decode.
    if (work.frames.empty() && work.response.empty()) return std::nullopt;
    return work;
}

}  // namespace tolvarin::rdp::decoder
