// The session framebuffer, its bitmap writers and the software pointer layer.
#include "tessel/session/image.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::session {

namespace {
constexpr ChannelOffsets kOffsets[8] = {
    {1, 2, 3, 0}, {1, 2, 3, 0}, {3, 2, 1, 0}, {3, 2, 1, 0},
    {0, 1, 2, 3}, {0, 1, 2, 3}, {2, 1, 0, 3}, {2, 1, 0, 3},
};
}  // namespace

std::size_t format_index(ImagePixelFormat format) noexcept {
    return (static_cast<std::uint32_t>(format) - 0x20010888u) / 0x8000u;
}

ChannelOffsets channel_offsets(ImagePixelFormat format) noexcept {
    return kOffsets[format_index(format) & 7];
}

InclusiveRectangle union_of(const InclusiveRectangle& a, const InclusiveRectangle& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

std::optional<InclusiveRectangle> union_of(std::optional<InclusiveRectangle> a,
                                           std::optional<InclusiveRectangle> b) {
    if (a && b) return union_of(*a, *b);
    return a ? a : b;
}

DecodedImage::DecodedImage(ImagePixelFormat format, std::uint16_t width, std::uint16_t height)
    : data_(static_cast<std::size_t>(static_cast<std::uint32_t>(width) * height) * 4, 0),
      format_(format),
      width_(width),
      height_(height) {}

std::size_t DecodedImage::visible_width() const noexcept {
    return static_cast<std::uint16_t>(src_right_ - src_left_ + 1);
}
std::size_t DecodedImage::visible_height() const noexcept {
    return static_cast<std::uint16_t>(src_bottom_ - src_top_ + 1);
}

std::optional<InclusiveRectangle> DecodedImage::pointer_area() const noexcept {
    const std::size_t vw = visible_width();
    const std::size_t vh = visible_height();
    if (!pointer_ || vw == 0 || vh == 0) return std::nullopt;
    return InclusiveRectangle{dst_x_, dst_y_, static_cast<std::uint16_t>(dst_x_ + vw - 1),
                              static_cast<std::uint16_t>(dst_y_ + vh - 1)};
}

void DecodedImage::clip_pointer() noexcept {
    if (!pointer_) return;
    const int px = int{pointer_x_} - int{pointer_->hotspot_x};
    const int py = int{pointer_y_} - int{pointer_->hotspot_y};
    const int pw = pointer_->width;
    const int ph = pointer_->height;
    if (px > int{width_} - 1 || px + pw - 1 < 0 || py > int{height_} - 1 || py + ph - 1 < 0) {
        pointer_on_screen_ = false;
        return;
    }
    pointer_on_screen_ = true;
    dst_x_ = static_cast<std::uint16_t>(std::max(px, 0));
    src_left_ = static_cast<std::uint16_t>(dst_x_ - px);
    src_right_ = static_cast<std::uint16_t>(std::min(pw - 1, int{width_} - 1 - px));
    dst_y_ = static_cast<std::uint16_t>(std::max(py, 0));
    src_top_ = static_cast<std::uint16_t>(dst_y_ - py);
    src_bottom_ = static_cast<std::uint16_t>(std::min(ph - 1, int{height_} - 1 - py));
}

RectResult DecodedImage::set_pointer_position(std::uint16_t x, std::uint16_t y) {
    pointer_x_ = x;
    pointer_y_ = y;
    if (!pointer_ || !pointer_visible_) return std::nullopt;
    auto a = lift_pointer();
    if (!a) return a;
    clip_pointer();
    auto b = draw_pointer();
    if (!b) return b;
    return union_of(*a, *b);
}

RectResult DecodedImage::lift_pointer() {
    const std::size_t vw = visible_width();
    const std::size_t vh = visible_height();
    if (data_.empty() || !pointer_ || vw == 0 || vh == 0 || backup_.empty()) return std::nullopt;
    // Only a drawn pointer has pixels to give back: restoring twice would paint stale pixels
    // over whatever was written since.
    if (!drawn_) return std::nullopt;
    drawn_ = false;
    const std::size_t row = vw * 4;
    if (dst_x_ + vw <= width_ && dst_y_ + vh <= height_ && backup_.size() >= row * vh) {
        for (std::size_t r = 0; r < vh; ++r) {
            std::memcpy(data_.data() + (dst_y_ + r) * stride() + std::size_t{dst_x_} * 4,
                        backup_.data() + r * row, row);
        }
    }
    return pointer_area();
}

RectResult DecodedImage::draw_pointer() {
    const std::size_t vw = visible_width();
    const std::size_t vh = visible_height();
    if (!pointer_on_screen_ || data_.empty() || !pointer_ || vw == 0 || vh == 0) {
        return std::nullopt;
    }
    const std::size_t row = vw * 4;
    if (backup_.size() < row * vh) backup_.resize(row * vh, 0);
    const bool fits = dst_x_ + vw <= width_ && dst_y_ + vh <= height_;
    const std::size_t pstride = std::size_t{pointer_->width} * 4;
    const bool pointer_fits = src_left_ + vw <= pointer_->width &&
                              src_top_ + vh <= pointer_->height &&
                              pointer_->bitmap_data.size() >= pstride * pointer_->height;
    if (fits) {
        for (std::size_t r = 0; r < vh; ++r) {
            std::memcpy(backup_.data() + r * row,
                        data_.data() + (dst_y_ + r) * stride() + std::size_t{dst_x_} * 4, row);
        }
        drawn_ = true;
    }
    if (fits && pointer_fits) {
        for (std::size_t r = 0; r < vh; ++r) {
            const std::uint8_t* p = pointer_->bitmap_data.data() + (src_top_ + r) * pstride +
                                    std::size_t{src_left_} * 4;
            std::uint8_t* q = data_.data() + (dst_y_ + r) * stride() + std::size_t{dst_x_} * 4;
            for (std::size_t c = 0; c < vw; ++c, p += 4, q += 4) {
                const unsigned a = p[3];
                if (a != 0) {
                    for (int k = 0; k < 3; ++k) {
                        q[k] = static_cast<std::uint8_t>(p[k] + q[k] * (255 - a) / 256);
                    }
                } else if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
                    for (int k = 0; k < 3; ++k) q[k] = static_cast<std::uint8_t>(255 - q[k]);
                    q[3] = 255;
                }
            }
        }
    }
    return pointer_area();
}

RectResult DecodedImage::set_pointer(std::shared_ptr<const DecodedPointer> pointer) {
    pointer_visible_ = true;
    std::optional<InclusiveRectangle> a;
    if (pointer_) {
        auto lifted = lift_pointer();
        if (!lifted) return lifted;
        a = *lifted;
        pointer_.reset();
    }
    pointer_ = std::move(pointer);
    clip_pointer();
    auto b = draw_pointer();
    if (!b) return b;
    return union_of(a, *b);
}

std::expected<std::pair<InclusiveRectangle, bool>, SessionError>
DecodedImage::lift_pointer_if_overlapping(const InclusiveRectangle& rect) {
    const auto area = pointer_area();
    if (!pointer_visible_ || !area) return std::pair{rect, false};
    if (std::max(rect.left, area->left) <= std::min(rect.right, area->right) &&
        std::max(rect.top, area->top) <= std::min(rect.bottom, area->bottom)) {
        auto lifted = lift_pointer();
        if (!lifted) return std::unexpected(std::move(lifted).error());
        if (*lifted) return std::pair{union_of(rect, **lifted), true};
    }
    return std::pair{rect, false};
}

namespace {

// The common writer: `convert(src_pixel, dst_pixel, offsets)` stores one pixel.
template <std::size_t Bpp, class Convert>
RectResult write_bitmap(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                        std::size_t width, Convert&& convert) {
    const std::size_t iw = image.width();
    const std::size_t ih = image.height();
    if (rect.left >= iw || rect.top >= ih || rect.right < rect.left || rect.bottom < rect.top) {
        return std::nullopt;
    }
    // A rectangle reaching past the right or bottom edge is clipped to the image.
    const InclusiveRectangle clipped{
        rect.left, rect.top, static_cast<std::uint16_t>(std::min<std::size_t>(rect.right, iw - 1)),
        static_cast<std::uint16_t>(std::min<std::size_t>(rect.bottom, ih - 1))};
    const std::size_t row_len = width * Bpp;
    const std::size_t src_rows = row_len == 0 ? 0 : src.size() / row_len;
    const std::size_t rows = std::min<std::size_t>(src_rows, clipped.bottom - clipped.top + 1u);
    const std::size_t cols = std::min<std::size_t>(width, clipped.right - clipped.left + 1u);
    if (rows == 0 || cols == 0) return std::nullopt;

    auto lifted = image.lift_pointer_if_overlapping(clipped);
    if (!lifted) return std::unexpected(std::move(lifted).error());

    const ChannelOffsets off = channel_offsets(image.pixel_format());
    auto data = image.data_mut();
    const std::size_t stride = image.stride();
    for (std::size_t k = 0; k < rows; ++k) {
        const std::uint8_t* s = src.data() + (src_rows - 1 - k) * row_len;
        std::uint8_t* d = data.data() + (clipped.top + k) * stride + std::size_t{clipped.left} * 4;
        for (std::size_t c = 0; c < cols; ++c, s += Bpp, d += 4) convert(s, d, off);
    }

    std::optional<InclusiveRectangle> result = lifted->first;
    if (lifted->second) {
        auto drawn = image.draw_pointer();
        if (!drawn) return drawn;
        result = union_of(result, *drawn);
    }
    return result;
}

inline void store(std::uint8_t* d, const ChannelOffsets& o, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
    d[o.red] = r;
    d[o.green] = g;
    d[o.blue] = b;
    d[o.alpha] = 255;
}

inline std::uint8_t expand5(unsigned c) {
    return static_cast<std::uint8_t>((c * 527 + 23) >> 6);
}

}  // namespace

RectResult write_bitmap_8bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                             std::size_t width, const Palette& palette) {
    return write_bitmap<1>(image, src, rect, width,
                           [&](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets& o) {
                               const PaletteEntry& e = palette[s[0]];
                               store(d, o, e.red, e.green, e.blue);
                           });
}

RectResult write_bitmap_15bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width) {
    return write_bitmap<2>(image, src, rect, width,
                           [](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets& o) {
                               const unsigned p = s[0] | (s[1] << 8);
                               store(d, o, expand5((p >> 10) & 31), expand5((p >> 5) & 31),
                                     expand5(p & 31));
                           });
}

RectResult write_bitmap_16bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width) {
    return write_bitmap<2>(image, src, rect, width,
                           [](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets& o) {
                               const unsigned p = s[0] | (s[1] << 8);
                               store(d, o, expand5(p >> 11),
                                     static_cast<std::uint8_t>((((p >> 5) & 63) * 259 + 33) >> 6),
                                     expand5(p & 31));
                           });
}

RectResult write_bitmap_24bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width) {
    return write_bitmap<3>(image, src, rect, width,
                           [](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets& o) {
                               store(d, o, s[2], s[1], s[0]);
                           });
}

RectResult write_bitmap_32bpp(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width) {
    if (image.pixel_format() == ImagePixelFormat::Bgrx) {
        return write_bitmap<4>(image, src, rect, width,
                               [](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets&) {
                                   std::memcpy(d, s, 4);
                               });
    }
    return write_bitmap<4>(image, src, rect, width,
                           [](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets& o) {
                               store(d, o, s[2], s[1], s[0]);
                           });
}

RectResult write_bitmap_rgb24(DecodedImage& image, Bytes src, const InclusiveRectangle& rect,
                              std::size_t width) {
    return write_bitmap<3>(image, src, rect, width,
                           [](const std::uint8_t* s, std::uint8_t* d, const ChannelOffsets& o) {
                               store(d, o, s[0], s[1], s[2]);
                           });
}

}  // namespace tessel::session
