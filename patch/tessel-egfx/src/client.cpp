// The graphics pipeline client: capability filter, message decoding, dispatch to the handler,
// WireToSurface1 routing and frame acknowledgement.
#include "tessel/egfx/client.hpp"

#include <algorithm>
#include <cstring>

#include "tessel/connector/log.hpp"
#include "tessel/egfx/client_swap.hpp"
#include "tessel/graphics/codec_panic.hpp"

namespace tessel::egfx {

namespace {

using connector::LogField;
using connector::LogLevel;
using core::DecodeError;

constexpr std::string_view TARGET = "tessel_egfx::client";
constexpr std::string_view PROCESS_CTX =
    "<tessel_egfx::client::GraphicsPipelineClient as tessel_dvc::DvcProcessor>::process::{{"
    "closure}}";
constexpr std::string_view W2S1_CLOSURE_CTX =
    "tessel_egfx::client::GraphicsPipelineClient::handle_wire_to_surface1::{{closure}}";
constexpr std::string_view W2S1_CTX =
    "tessel_egfx::client::GraphicsPipelineClient::handle_wire_to_surface1";
constexpr std::string_view AVC420_CTX =
    "tessel_egfx::client::GraphicsPipelineClient::decode_avc420::{{closure}}";
constexpr std::string_view AVC444_CTX =
    "tessel_egfx::client::GraphicsPipelineClient::decode_avc444::{{closure}}";

constexpr std::string_view DECODE_STOP =
    "EGFX: PDU decode error \u2014 stopping chunk parse, session preserved";
constexpr std::string_view HANDLER_ERROR =
    "EGFX: PDU handler error \u2014 frame dropped, session preserved";
constexpr std::string_view CLEARCODEC_FAILED =
    "ClearCodec decode failed (frame dropped, caches preserved per MS-RDPEGFX)";
constexpr std::string_view CLEARCODEC_PANICKED =
    "ClearCodec decode PANICKED (frame dropped, caches preserved) \u2014 likely debug_assert on "
    "corrupt stream";

void warn(std::string_view message, std::vector<LogField> fields = {}) {
    connector::log_record(LogLevel::Warn, TARGET, message, std::move(fields));
}
LogField field(std::string_view name, std::uint64_t v) {
    return {name, std::to_string(v)};
}
LogField field(std::string_view name, std::string v) {
    return {name, std::move(v)};
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string DecoderError::to_string() const {
    std::string out = "decoder error: " + message;
    if (source) out += ": " + *source;
    return out;
}

GraphicsPipelineClient::GraphicsPipelineClient(std::unique_ptr<EgfxHandler> handler,
                                               std::unique_ptr<H264DecoderFactory> h264)
    : handler_(std::move(handler)), factory_(std::move(h264)) {}

bool GraphicsPipelineClient::enables_avc(const pdu::CapabilitySet& set) noexcept {
    using V = pdu::CapabilityVersion;
    switch (set.version) {
        case V::V8:
        case V::Unknown:
            return false;
        case V::V8_1:
            return (set.flags & pdu::caps_flags::AVC420_ENABLED) != 0;
        case V::V10_1:
            return true;
        default:
            return (set.flags & pdu::caps_flags::AVC_DISABLED) == 0;
    }
}

std::vector<pdu::CapabilitySet> GraphicsPipelineClient::filter_capabilities(
    std::vector<pdu::CapabilitySet> sets, bool h264) {
    if (h264) return sets;
    std::erase_if(sets, [](const pdu::CapabilitySet& s) { return enables_avc(s); });
    if (sets.empty())
        sets.push_back(pdu::CapabilitySet::with_flags(pdu::CapabilityVersion::V8,
                                                      pdu::caps_flags::SMALL_CACHE));
    return sets;
}

std::expected<dvc::DvcMessages, core::PduError> GraphicsPipelineClient::start(std::uint32_t) {
    pdu::CapabilitiesAdvertisePdu advertise{
        filter_capabilities(handler_->capabilities(), factory_ != nullptr)};
    dvc::DvcMessages out;
    out.emplace_back(pdu::GfxPdu{std::move(advertise)});
    return out;
}

void GraphicsPipelineClient::close(std::uint32_t) {
    handler_->on_close();
}

std::expected<dvc::DvcMessages, core::PduError> GraphicsPipelineClient::process(
    std::uint32_t, core::Bytes payload) {
    output_.clear();
    if (output_.capacity() > RETAINED_OUTPUT_CAPACITY) {
        output_.shrink_to_fit();
        output_.reserve(RETAINED_OUTPUT_CAPACITY);
    }
    auto n = zgfx_.decompress(payload, output_);
    if (!n)
        return std::unexpected(
            core::PduError::other(PROCESS_CTX, "ZGFX decompression failed").with_source(n.error()));

    std::vector<pdu::GfxPdu> pdus;
    core::ReadCursor cur{output_};
    while (!cur.is_empty()) {
        auto decoded = pdu::GfxPdu::decode(cur);
        if (!decoded) {
            warn(DECODE_STOP, {field("error", decoded.error().to_string_alternate())});
            break;
        }
        pdus.push_back(std::move(*decoded));
    }

    dvc::DvcMessages out;
    for (auto& p : pdus) {
        auto handled = dispatch(p, out);
        if (!handled) warn(HANDLER_ERROR, {field("error", handled.error().to_string_alternate())});
    }
    return out;
}

std::vector<std::uint8_t> packed_pixels(const BitmapUpdate& u) {
    const std::size_t row = std::size_t{u.width} * 4;
    if (u.stride == 0 || u.stride == row) {
        const std::size_t n = std::min(u.data.size(), row * u.height);
        return {u.data.begin(), u.data.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    std::vector<std::uint8_t> out;
    out.reserve(row * u.height);
    for (std::size_t y = 0; y < u.height && y * u.stride + row <= u.data.size(); ++y)
        out.insert(out.end(), u.data.begin() + static_cast<std::ptrdiff_t>(y * u.stride),
                   u.data.begin() + static_cast<std::ptrdiff_t>(y * u.stride + row));
    return out;
}

std::expected<void, DecodeError> GraphicsPipelineClient::dispatch(pdu::GfxPdu& whole,
                                                                  dvc::DvcMessages& out) {
    using namespace pdu;
    EgfxHandler& h = *handler_;
    return std::visit(
        Overloaded{
            [&](WireToSurface1Pdu& p) { return handle_wire_to_surface1(p, whole); },
            [&](const WireToSurface2Pdu& p) -> std::expected<void, DecodeError> {
                h.on_progressive(p);
                return {};
            },
            [&](const DeleteEncodingContextPdu& p) -> std::expected<void, DecodeError> {
                h.on_delete_encoding_context(p.codec_context_id, p.surface_id);
                return {};
            },
            [&](const SolidFillPdu& p) -> std::expected<void, DecodeError> {
                h.on_solid_fill(p);
                return {};
            },
            [&](const SurfaceToSurfacePdu& p) -> std::expected<void, DecodeError> {
                h.on_surface_to_surface(p);
                return {};
            },
            [&](const SurfaceToCachePdu& p) -> std::expected<void, DecodeError> {
                h.on_surface_to_cache(p);
                return {};
            },
            [&](const CacheToSurfacePdu& p) -> std::expected<void, DecodeError> {
                h.on_cache_to_surface(p);
                return {};
            },
            [&](const EvictCacheEntryPdu& p) -> std::expected<void, DecodeError> {
                h.on_evict_cache_entry(p.cache_slot);
                return {};
            },
            [&](const CreateSurfacePdu& p) -> std::expected<void, DecodeError> {
                if (p.width == 0 || p.height == 0) {
                    warn("Ignoring CreateSurface with zero dimensions",
                         {field("surface_id", p.surface_id), field("width", p.width),
                          field("height", p.height)});
                    return {};
                }
                const SurfaceInfo info{0,    0, p.surface_id, p.width, p.height, p.pixel_format,
                                       false};
                h.on_create_surface(info);
                surfaces_[p.surface_id] = info;
                return {};
            },
            [&](const DeleteSurfacePdu& p) -> std::expected<void, DecodeError> {
                if (surfaces_.erase(p.surface_id) == 0) {
                    warn("DeleteSurface for unknown surface", {field("surface_id", p.surface_id)});
                    return {};
                }
                h264_.erase(p.surface_id);
                h.on_delete_surface(p.surface_id);
                return {};
            },
            [&](const StartFramePdu&) -> std::expected<void, DecodeError> { return {}; },
            [&](const EndFramePdu& p) -> std::expected<void, DecodeError> {
                ++total_frames_;  // wraps as a u32
                h.on_end_frame(p.frame_id);
                if (total_frames_ % HEALTH_RECORD_FRAMES == 0)
                    connector::log_record(
                        LogLevel::Info, TARGET, "EGFX: FrameAck flow healthy",
                        {field("total_frames", total_frames_), field("last_frame_id", p.frame_id)});
                out.emplace_back(GfxPdu{FrameAcknowledgePdu{
                    QueueDepth{QueueDepth::Kind::Unavailable, 0}, p.frame_id, total_frames_}});
                return {};
            },
            [&](const ResetGraphicsPdu& p) -> std::expected<void, DecodeError> {
                h264_.clear();
                h.on_reset_graphics(p.width, p.height);
                return {};
            },
            [&](const MapSurfaceToOutputPdu& p) -> std::expected<void, DecodeError> {
                auto it = surfaces_.find(p.surface_id);
                if (it == surfaces_.end()) {
                    warn("MapSurfaceToOutput for unknown surface",
                         {field("surface_id", p.surface_id)});
                    return {};
                }
                it->second.output_origin_x = p.output_origin_x;
                it->second.output_origin_y = p.output_origin_y;
                it->second.mapped = true;
                h.on_map_surface_to_output(p.surface_id, p.output_origin_x, p.output_origin_y);
                return {};
            },
            [&](const CacheImportReplyPdu& p) -> std::expected<void, DecodeError> {
                h.on_cache_import_reply(p);
                return {};
            },
            [&](const CapabilitiesConfirmPdu& p) -> std::expected<void, DecodeError> {
                h.on_capabilities_confirm(p.capability_set);
                return {};
            },
            [&](const MapSurfaceToWindowPdu& p) -> std::expected<void, DecodeError> {
                h.on_map_surface_to_window(p);
                return {};
            },
            [&](const MapSurfaceToScaledOutputPdu& p) -> std::expected<void, DecodeError> {
                h.on_map_surface_to_scaled_output(p);
                return {};
            },
            [&](const MapSurfaceToScaledWindowPdu& p) -> std::expected<void, DecodeError> {
                h.on_map_surface_to_scaled_window(p);
                return {};
            },
            // Client-to-server PDUs that a server sent.
            [&](const auto&) -> std::expected<void, DecodeError> {
                h.on_unhandled_pdu(whole);
                return {};
            },
        },
        whole.value);
}

std::expected<void, DecodeError> GraphicsPipelineClient::handle_wire_to_surface1(
    pdu::WireToSurface1Pdu& p, const pdu::GfxPdu& whole) {
    using pdu::Codec1Type;
    const auto it = surfaces_.find(p.surface_id);
    if (it == surfaces_.end())
        return std::unexpected(
            DecodeError::other(W2S1_CLOSURE_CTX, "unknown surface in WireToSurface1"));
    const SurfaceInfo& surface = it->second;
    const auto& r = p.destination_rectangle;
    if (r.left >= r.right || r.top >= r.bottom) {
        warn("invalid destination rectangle ordering (exclusive)",
             {field("left", r.left), field("top", r.top), field("right", r.right),
              field("bottom", r.bottom)});
        return std::unexpected(
            DecodeError::other(W2S1_CTX, "invalid destination rectangle ordering"));
    }
    if (r.right > surface.width || r.bottom > surface.height) {
        warn("WireToSurface1 destination rectangle exceeds surface bounds",
             {field("surface_id", p.surface_id), field("rect_right", r.right),
              field("rect_bottom", r.bottom), field("surface_width", surface.width),
              field("surface_height", surface.height)});
    }
    const auto w = static_cast<std::uint16_t>(r.right - r.left);
    const auto h = static_cast<std::uint16_t>(r.bottom - r.top);

    switch (p.codec_id) {
        case Codec1Type::Uncompressed: {
            // The decoded PDU is ours: the exchange happens in place.
            swap_red_blue(p.bitmap_data, true);
            handler_->on_bitmap_update(
                {p.bitmap_data, r, Codec1Type::Uncompressed, p.surface_id, w, h});
            return {};
        }
        case Codec1Type::RemoteFx:
            handler_->on_remote_fx(p);
            return {};
        case Codec1Type::ClearCodec:
            decode_clearcodec(p, w, h);
            return {};
        case Codec1Type::Avc420: {
            core::ReadCursor cur{p.bitmap_data};
            auto stream = pdu::Avc420BitmapStream::decode(cur);
            if (!stream)
                return std::unexpected(DecodeError::other(AVC420_CTX, "AVC420 metablock")
                                           .with_source(std::move(stream).error()));
            decode_h264_surface(p.surface_id, r, stream->rectangles, stream->data,
                                Codec1Type::Avc420);
            return {};
        }
        case Codec1Type::Avc444:
        case Codec1Type::Avc444v2: {
            core::ReadCursor cur{p.bitmap_data};
            auto stream = pdu::Avc444BitmapStream::decode(cur);
            if (!stream)
                return std::unexpected(DecodeError::other(AVC444_CTX, "AVC444 metablock")
                                           .with_source(std::move(stream).error()));
            // The chroma view is never drawn (AVC444 shows at 4:2:0), but it is a picture of
            // the same H.264 sequence as the luma view: servers send it without parameter
            // sets and predict later pictures from it, so the decoder must see it.
            if (stream->encoding == pdu::AvcEncoding::Chroma) {
                decode_h264_surface(p.surface_id, r, {}, stream->stream1.data, Codec1Type::Avc444,
                                    false);
                return {};
            }
            decode_h264_surface(p.surface_id, r, stream->stream1.rectangles, stream->stream1.data,
                                Codec1Type::Avc444);
            if (stream->stream2)
                decode_h264_surface(p.surface_id, r, {}, stream->stream2->data, Codec1Type::Avc444,
                                    false);
            return {};
        }
        case Codec1Type::Planar:
        case Codec1Type::Alpha:
            handler_->on_unhandled_pdu(whole);
            return {};
    }
    return {};
}

void GraphicsPipelineClient::decode_clearcodec(const pdu::WireToSurface1Pdu& p, std::uint16_t w,
                                               std::uint16_t h) {
    std::expected<std::span<std::uint8_t>, DecodeError> decoded{std::span<std::uint8_t>{}};
    try {
        decoded = clearcodec_.decode(p.bitmap_data, w, h);
    } catch (const graphics::CodecPanic&) {
        warn(CLEARCODEC_PANICKED, {field("surface_id", p.surface_id)});
        return;
    }
    if (!decoded) {
        warn(CLEARCODEC_FAILED, {field("surface_id", p.surface_id),
                                 field("error", decoded.error().to_string_alternate())});
        return;
    }
    swap_red_blue(*decoded, false);
    handler_->on_bitmap_update(
        {*decoded, p.destination_rectangle, pdu::Codec1Type::ClearCodec, p.surface_id, w, h});
}

void GraphicsPipelineClient::decode_h264_surface(std::uint16_t surface_id, const pdu::Rect16& dest,
                                                 const std::vector<pdu::Rect16>& regions,
                                                 core::Bytes data, pdu::Codec1Type codec,
                                                 bool draw) {
    auto it = h264_.find(surface_id);
    if (it == h264_.end()) {
        if (!factory_) return;
        auto made = factory_->create_decoder();
        if (!made) return;
        it = h264_.emplace(surface_id, std::move(made)).first;
    }
    std::expected<DecodedFrame, DecoderError> frame{DecodedFrame{}};
    try {
        frame = it->second->decode(data);
    } catch (const graphics::CodecPanic&) {
        warn("H.264 decode PANICKED (frame dropped, per-surface decoder dropped)",
             {field("surface_id", surface_id), field("data_len", data.size()),
              field("codec", std::string(pdu::codec1_name(codec)))});
        h264_.erase(it);
        return;
    }
    if (!frame) {
        warn("H.264 decode failed (frame dropped, session continues)",
             {field("surface_id", surface_id), field("data_len", data.size()),
              field("codec", std::string(pdu::codec1_name(codec))),
              field("error", frame.error().to_string())});
        return;
    }
    if (!draw) {
        it->second->recycle(std::move(frame->data));
        return;
    }
    if (dest.right <= dest.left || dest.bottom <= dest.top) return;
    if (frame->width < dest.right || frame->height < dest.bottom) {
        warn("decoded frame does not cover destination rectangle (frame dropped)",
             {field("frame_width", frame->width), field("frame_height", frame->height),
              field("dest_right", dest.right), field("dest_bottom", dest.bottom),
              field("codec", std::string(pdu::codec1_name(codec)))});
        return;
    }
    const pdu::Rect16 whole[] = {dest};
    const std::span<const pdu::Rect16> list =
        regions.empty() ? std::span<const pdu::Rect16>(whole) : std::span(regions);
    const std::uint32_t fw = std::min<std::uint32_t>(frame->width, 65'535);
    const std::uint32_t fh = std::min<std::uint32_t>(frame->height, 65'535);
    const std::size_t stride = std::size_t{frame->width} * 4;
    for (auto region : list) {
        region.left = static_cast<std::uint16_t>(std::min<std::uint32_t>(region.left, fw));
        region.right = static_cast<std::uint16_t>(std::min<std::uint32_t>(region.right, fw));
        region.top = static_cast<std::uint16_t>(std::min<std::uint32_t>(region.top, fh));
        region.bottom = static_cast<std::uint16_t>(std::min<std::uint32_t>(region.bottom, fh));
        if (region.left >= region.right || region.top >= region.bottom) continue;
        const std::size_t rw = region.right - region.left;
        const std::size_t rh = region.bottom - region.top;
        // The region's rows are viewed in the picture: no copy before the surface's.
        const std::size_t offset = region.top * stride + std::size_t{region.left} * 4;
        if (offset + (rh - 1) * stride + rw * 4 > frame->data.size()) continue;
        handler_->on_bitmap_update({std::span<const std::uint8_t>(frame->data).subspan(offset),
                                    region, codec, surface_id, static_cast<std::uint16_t>(rw),
                                    static_cast<std::uint16_t>(rh), stride});
    }
    it->second->recycle(std::move(frame->data));
}

}  // namespace tessel::egfx
