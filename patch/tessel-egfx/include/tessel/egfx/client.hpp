// The client side of the graphics pipeline: a dynamic channel processor for
// "Microsoft::Windows::RDS::Graphics".
//
//   server                                   client
//          <- CapabilitiesAdvertise (start)
//   CapabilitiesConfirm, ResetGraphics,
//   CreateSurface, MapSurfaceToOutput ->     handler
//   StartFrame, WireToSurface1/2, fills,
//   copies, caches ... EndFrame         ->   handler; FrameAcknowledge for every EndFrame ->
//
// Every message is ZGFX-wrapped; the PDUs inside are decoded in order, the first one that
// fails to decode ends the message (the ones before it are still dispatched), and a PDU whose
// handling fails costs only that PDU. Only a decompression failure is returned as an error.
//
// Thread safety: owned by one session's drdynvc client and called from its task only; handler
// calls run inside start, process and close.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.hpp"
#include "tessel/dvc/dvc_processor.hpp"
#include "tessel/egfx/pdu/avc.hpp"
#include "tessel/egfx/pdu/cmd.hpp"
#include "tessel/graphics/clearcodec.hpp"
#include "tessel/graphics/zgfx.hpp"

namespace tessel::egfx {

inline constexpr std::string_view CHANNEL_NAME = "Microsoft::Windows::RDS::Graphics";
// Every this many frames the acknowledgement flow is confirmed in the log.
inline constexpr std::uint32_t HEALTH_RECORD_FRAMES = 300;
// The decompression buffer keeps at most this much capacity between messages.
inline constexpr std::size_t RETAINED_OUTPUT_CAPACITY = 16'384;

struct SurfaceInfo {
    std::uint32_t output_origin_x = 0;
    std::uint32_t output_origin_y = 0;
    std::uint16_t surface_id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    pdu::PixelFormat pixel_format = pdu::PixelFormat::XRgb;
    bool mapped = false;
    bool operator==(const SurfaceInfo&) const = default;
};

// One decoded bitmap: pixels red green blue alpha, rows of `width` pixels `stride` bytes apart
// (0: packed, width × 4). `rect` has exclusive right and bottom, in surface coordinates. The view
// is valid during the call; an H.264 region views the decoded picture itself.
struct BitmapUpdate {
    std::span<const std::uint8_t> data;
    pdu::Rect16 rect;
    pdu::Codec1Type codec = pdu::Codec1Type::Uncompressed;
    std::uint16_t surface_id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::size_t stride = 0;
};

// The update's pixels as packed rows of width × 4 bytes (a copy, for callers that keep them).
[[nodiscard]] std::vector<std::uint8_t> packed_pixels(const BitmapUpdate& update);

// What the client delivers; arguments are borrowed for the call. No return value is used but
// `capabilities`.
class EgfxHandler {
  public:
    EgfxHandler() = default;
    EgfxHandler(const EgfxHandler&) = delete;
    EgfxHandler& operator=(const EgfxHandler&) = delete;
    virtual ~EgfxHandler() = default;

    [[nodiscard]] virtual std::vector<pdu::CapabilitySet> capabilities() = 0;
    virtual void on_capabilities_confirm(const pdu::CapabilitySet& /*set*/) {}
    virtual void on_reset_graphics(std::uint32_t /*width*/, std::uint32_t /*height*/) {}
    virtual void on_create_surface(const SurfaceInfo& /*surface*/) {}
    virtual void on_delete_surface(std::uint16_t /*surface_id*/) {}
    virtual void on_map_surface_to_output(std::uint16_t /*surface_id*/, std::uint32_t /*x*/,
                                          std::uint32_t /*y*/) {}
    virtual void on_bitmap_update(const BitmapUpdate& /*update*/) {}
    virtual void on_end_frame(std::uint32_t /*frame_id*/) {}
    virtual void on_close() {}
    virtual void on_solid_fill(const pdu::SolidFillPdu& /*pdu*/) {}
    virtual void on_surface_to_surface(const pdu::SurfaceToSurfacePdu& /*pdu*/) {}
    virtual void on_surface_to_cache(const pdu::SurfaceToCachePdu& /*pdu*/) {}
    virtual void on_cache_to_surface(const pdu::CacheToSurfacePdu& /*pdu*/) {}
    virtual void on_evict_cache_entry(std::uint16_t /*cache_slot*/) {}
    virtual void on_map_surface_to_window(const pdu::MapSurfaceToWindowPdu& /*pdu*/) {}
    virtual void on_map_surface_to_scaled_output(const pdu::MapSurfaceToScaledOutputPdu& /*pdu*/) {}
    virtual void on_map_surface_to_scaled_window(const pdu::MapSurfaceToScaledWindowPdu& /*pdu*/) {}
    virtual void on_progressive(const pdu::WireToSurface2Pdu& /*pdu*/) {}
    virtual void on_delete_encoding_context(std::uint32_t /*codec_context_id*/,
                                            std::uint16_t /*surface_id*/) {}
    virtual void on_cache_import_reply(const pdu::CacheImportReplyPdu& /*pdu*/) {}
    virtual void on_remote_fx(const pdu::WireToSurface1Pdu& /*pdu*/) {}
    virtual void on_unhandled_pdu(const pdu::GfxPdu& /*pdu*/) {}
};

// One decoded H.264 picture: width × height pixels, red green blue alpha, rows packed.
struct DecodedFrame {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// "decoder error: {message}[: {source}]"
struct DecoderError {
    std::string message;
    std::optional<std::string> source;
    [[nodiscard]] std::string to_string() const;
};

class H264Decoder {
  public:
    virtual ~H264Decoder() = default;
    // One access unit. A CodecPanic thrown here drops the decoder (not the session).
    [[nodiscard]] virtual std::expected<DecodedFrame, DecoderError> decode(core::Bytes data) = 0;
    virtual void reset() {}
    // Hands a decoded picture's buffer back once drawn, so the next picture needs no new one.
    virtual void recycle(std::vector<std::uint8_t>&& /*pixels*/) {}
};

class H264DecoderFactory {
  public:
    virtual ~H264DecoderFactory() = default;
    // A new decoder, or nothing when none can be made now.
    [[nodiscard]] virtual std::unique_ptr<H264Decoder> create_decoder() = 0;
};

class GraphicsPipelineClient final : public dvc::DvcProcessor {
  public:
    explicit GraphicsPipelineClient(std::unique_ptr<EgfxHandler> handler,
                                    std::unique_ptr<H264DecoderFactory> h264 = nullptr);

    [[nodiscard]] std::string_view channel_name() const override { return CHANNEL_NAME; }
    // Exactly one CapabilitiesAdvertise: the handler's sets, without those that enable AVC
    // when there is no H.264 factory (V8 with SMALL_CACHE when nothing is left).
    [[nodiscard]] std::expected<dvc::DvcMessages, core::PduError> start(
        std::uint32_t channel_id) override;
    // The FrameAcknowledge PDUs of the message, in order, or the decompression error.
    [[nodiscard]] std::expected<dvc::DvcMessages, core::PduError> process(
        std::uint32_t channel_id, core::Bytes payload) override;
    void close(std::uint32_t channel_id) override;

    [[nodiscard]] EgfxHandler& handler() noexcept { return *handler_; }
    [[nodiscard]] const std::map<std::uint16_t, SurfaceInfo>& surfaces() const noexcept {
        return surfaces_;
    }
    [[nodiscard]] std::uint32_t total_frames_decoded() const noexcept { return total_frames_; }
    [[nodiscard]] std::size_t h264_decoder_count() const noexcept { return h264_.size(); }

    // The capability filter of `start`, on its own.
    [[nodiscard]] static std::vector<pdu::CapabilitySet> filter_capabilities(
        std::vector<pdu::CapabilitySet> sets, bool h264);
    // True when the set would enable AVC.
    [[nodiscard]] static bool enables_avc(const pdu::CapabilitySet& set) noexcept;

  private:
    [[nodiscard]] std::expected<void, core::DecodeError> dispatch(pdu::GfxPdu& pdu,
                                                                  dvc::DvcMessages& out);
    [[nodiscard]] std::expected<void, core::DecodeError> handle_wire_to_surface1(
        pdu::WireToSurface1Pdu& pdu, const pdu::GfxPdu& whole);
    void decode_clearcodec(const pdu::WireToSurface1Pdu& pdu, std::uint16_t w, std::uint16_t h);
    void decode_h264_surface(std::uint16_t surface_id, const pdu::Rect16& dest,
                             const std::vector<pdu::Rect16>& regions, core::Bytes data,
                             pdu::Codec1Type codec, bool draw = true);

    std::unique_ptr<EgfxHandler> handler_;
    std::unique_ptr<H264DecoderFactory> factory_;
    graphics::clearcodec::ClearCodecDecoder clearcodec_;
    graphics::zgfx::Decompressor zgfx_;
    std::vector<std::uint8_t> output_;
    std::map<std::uint16_t, std::unique_ptr<H264Decoder>> h264_;
    std::map<std::uint16_t, SurfaceInfo> surfaces_;
    std::uint32_t total_frames_ = 0;
};

}  // namespace tessel::egfx
