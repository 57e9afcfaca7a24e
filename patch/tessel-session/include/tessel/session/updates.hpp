// Applying bitmap and pointer updates to the session framebuffer, with the state they share
// across frames (palette, planar decoder, pointer cache).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessel/graphics/planar.hpp"
#include "tessel/pdu/fast_path/fast_path_update.hpp"
#include "tessel/session/image.hpp"

namespace tessel::session {

namespace update_kind {
struct None {};
struct Region {
    InclusiveRectangle rect;
};
struct PointerDefault {};
struct PointerHidden {};
struct PointerPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct PointerBitmap {
    std::shared_ptr<const DecodedPointer> pointer;
};
}  // namespace update_kind

using UpdateKind = std::variant<update_kind::None, update_kind::Region, update_kind::PointerDefault,
                                update_kind::PointerHidden, update_kind::PointerPosition,
                                update_kind::PointerBitmap>;

// The pointer cache size the client advertises; an index at or above it is refused.
inline constexpr std::size_t POINTER_CACHE_SIZE = 32;

struct GraphicsState {
    Palette palette = default_palette();
    graphics::BitmapStreamDecoder planar;
    std::unordered_map<std::size_t, std::shared_ptr<const DecodedPointer>> pointer_cache;
    bool pointer_hidden = false;
    bool enable_server_pointer = true;
    bool pointer_software_rendering = false;
};

using PointerUpdate =
    std::variant<pdu::fast_path::HiddenPointer, pdu::fast_path::DefaultPointer,
                 pdu::fast_path::Point16, pdu::fast_path::ColorPointerAttribute,
                 pdu::fast_path::PointerAttribute, pdu::fast_path::LargePointerAttribute,
                 pdu::fast_path::CachedPointerAttribute>;

// Exactly one item: Region with the union of what was written, or None when nothing was.
std::expected<std::vector<UpdateKind>, SessionError> apply_bitmap_update(
    GraphicsState& state, DecodedImage& image,
    const std::vector<pdu::fast_path::BitmapData>& rects);

std::expected<std::vector<UpdateKind>, SessionError> apply_pointer_update(
    GraphicsState& state, DecodedImage& image, const PointerUpdate& update);

}  // namespace tessel::session
