// The session framebuffer (`DecodedImage`): width × height 32-bit pixels in one of eight
// layouts, the bitmap writers of each source depth, and the software pointer layer that keeps
// the pixels under a drawn pointer, lifts it before writes and draws it again after them.
// Every operation reports the rectangle it changed, or nothing when it changed nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessel/graphics/pointer.hpp"
#include "tessel/pdu/geometry.hpp"
#include "tessel/session/error.hpp"
#include "tessel/session/palette.hpp"

namespace tessel::session {

using graphics::pointer::DecodedPointer;
using pdu::geometry::InclusiveRectangle;
using Bytes = std::span<const std::uint8_t>;

enum class ImagePixelFormat : std::uint32_t {
    Xrgb = 0x20010888,
    Argb = 0x20018888,
    Xbgr = 0x20020888,
    Abgr = 0x20028888,
    Rgbx = 0x20030888,
    Rgba = 0x20038888,
    Bgrx = 0x20040888,
    Bgra = 0x20048888,
};

struct ChannelOffsets {
    std::uint8_t red, green, blue, alpha;
};
[[nodiscard]] ChannelOffsets channel_offsets(ImagePixelFormat format) noexcept;
[[nodiscard]] std::size_t format_index(ImagePixelFormat format) noexcept;

// Component-wise minimum of left/top, maximum of right/bottom.
[[nodiscard]] InclusiveRectangle union_of(const InclusiveRectangle& a, const InclusiveRectangle& b);
[[nodiscard]] std::optional<InclusiveRectangle> union_of(std::optional<InclusiveRectangle> a,
                                                         std::optional<InclusiveRectangle> b);

using RectResult = std::expected<std::optional<InclusiveRectangle>, SessionError>;

class DecodedImage {
  public:
    DecodedImage(ImagePixelFormat format, std::uint16_t width, std::uint16_t height);

    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return data_; }
    [[nodiscard]] std::span<std::uint8_t> data_mut() noexcept { return data_; }
    [[nodiscard]] std::uint16_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint16_t height() const noexcept { return height_; }
    [[nodiscard]] std::size_t stride() const noexcept { return std::size_t{width_} * 4; }
    [[nodiscard]] ImagePixelFormat pixel_format() const noexcept { return format_; }

    // Software pointer state.
    [[nodiscard]] const std::shared_ptr<const DecodedPointer>& pointer() const noexcept {
        return pointer_;
    }
    [[nodiscard]] bool pointer_visible() const noexcept { return pointer_visible_; }
    void set_pointer_visible(bool v) noexcept { pointer_visible_ = v; }
    [[nodiscard]] bool pointer_on_screen() const noexcept { return pointer_on_screen_; }
    [[nodiscard]] std::uint16_t pointer_x() const noexcept { return pointer_x_; }
    [[nodiscard]] std::uint16_t pointer_y() const noexcept { return pointer_y_; }
    [[nodiscard]] std::size_t pointer_backup_size() const noexcept { return backup_.size(); }
    // The visible part of the pointer in image coordinates, when not empty.
    [[nodiscard]] std::optional<InclusiveRectangle> pointer_area() const noexcept;

    // Moves the hotspot; redraws the software pointer when one is shown.
    RectResult set_pointer_position(std::uint16_t x, std::uint16_t y);
    // Puts back the pixels under the drawn pointer.
    RectResult lift_pointer();
    // Saves the pixels under the pointer's visible part and blends the pointer over them.
    RectResult draw_pointer();
    // Replaces the software pointer (shown from now on) and draws it.
    RectResult set_pointer(std::shared_ptr<const DecodedPointer> pointer);
    // Lifts the pointer when it overlaps `rect`: (rect united with the lifted area, lifted).
    std::expected<std::pair<InclusiveRectangle, bool>, SessionError> lift_pointer_if_overlapping(
        const InclusiveRectangle& rect);

  private:
    void clip_pointer() noexcept;
    [[nodiscard]] std::size_t visible_width() const noexcept;
    [[nodiscard]] std::size_t visible_height() const noexcept;

    std::vector<std::uint8_t> data_;
    ImagePixelFormat format_;
    std::uint16_t width_;
    std::uint16_t height_;
    std::shared_ptr<const DecodedPointer> pointer_;
    std::uint16_t pointer_x_ = 0;
    std::uint16_t pointer_y_ = 0;
    bool pointer_visible_ = false;
    bool pointer_on_screen_ = true;
    std::vector<std::uint8_t> backup_;
    bool drawn_ = false;  // the backup holds the pixels under a drawn pointer
    std::uint16_t src_left_ = 0, src_top_ = 0, src_right_ = 0, src_bottom_ = 0;
    std::uint16_t dst_x_ = 0, dst_y_ = 0;
};

// Bitmap writers: a bottom-up source of `width` pixels a row into `rect`, clipped to the
// image. Nothing written (a rectangle outside the image, width 0, no complete row) gives no
// rectangle.
RectResult write_bitmap_8bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                             std::size_t width, const Palette& palette);
RectResult write_bitmap_15bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width);
RectResult write_bitmap_16bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width);
RectResult write_bitmap_24bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width);
RectResult write_bitmap_32bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width);
// Planar decoder output: 3-byte (red, green, blue) pixels.
RectResult write_bitmap_rgb24(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width);

}  // namespace tessel::session
