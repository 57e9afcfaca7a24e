// Pointer shape decoding: mask size checks, then one pass over the rows (bottom-up for colour
// masks) combining each XOR colour with its AND bit.
#include "tessel/graphics/pointer.hpp"

#include <algorithm>

namespace tessel::graphics::pointer {

std::string PointerDecodeError::to_string() const {
    struct Visit {
        std::string operator()(const core::PduError& e) const { return e.to_string(); }
        std::string operator()(const InvalidXorMaskSize& e) const {
            return "invalid pointer xorMask size. Expected: " + std::to_string(e.expected) +
                   ", actual: " + std::to_string(e.actual);
        }
        std::string operator()(const InvalidAndMaskSize& e) const {
            return "invalid pointer andMask size. Expected: " + std::to_string(e.expected) +
                   ", actual: " + std::to_string(e.actual);
        }
        std::string operator()(const NotSupportedBpp& e) const {
            return "not supported pointer bpp: " + std::to_string(e.bpp);
        }
    };
    return std::visit(Visit{}, kind_);
}

std::expected<DecodedPointer, PointerDecodeError> decode_pointer_bitmap(const PointerSource& src,
                                                                        bool web_view_draws) {
    if (src.width == 0 || src.height == 0) return DecodedPointer{};
    const std::size_t bpp = src.xor_bpp;
    if (bpp != 1 && bpp != 16 && bpp != 24 && bpp != 32) {
        return std::unexpected(PointerDecodeError{NotSupportedBpp{src.xor_bpp}});
    }
    const std::size_t w = src.width;
    const std::size_t h = src.height;
    const std::size_t xor_row = xor_row_size(w, bpp);
    const std::size_t and_row = and_row_size(w);
    if (src.xor_mask.size() != xor_row * h) {
        return std::unexpected(
            PointerDecodeError{InvalidXorMaskSize{xor_row * h, src.xor_mask.size()}});
    }
    const bool has_and = !src.and_mask.empty();
    if (has_and && src.and_mask.size() != and_row * h) {
        return std::unexpected(
            PointerDecodeError{InvalidAndMaskSize{and_row * h, src.and_mask.size()}});
    }

    DecodedPointer out{src.width, src.height, src.hotspot_x, src.hotspot_y, {}};
    out.bitmap_data.resize(w * h * 4);
    std::uint8_t* dst = out.bitmap_data.data();
    for (std::size_t r = 0; r < h; ++r) {
        const std::size_t row = bpp == 1 ? r : h - 1 - r;
        const std::uint8_t* xr = src.xor_mask.data() + row * xor_row;
        const std::uint8_t* ar = has_and ? src.and_mask.data() + row * and_row : nullptr;
        for (std::size_t x = 0; x < w; ++x, dst += 4) {
            std::uint8_t c[4];
            switch (bpp) {
                case 1: {
                    const bool bit = (xr[x / 8] >> (7 - x % 8)) & 1;
                    const std::uint8_t v = bit ? 255 : 0;
                    c[0] = c[1] = c[2] = v;
                    c[3] = 255;
                    break;
                }
                case 16: {
                    const unsigned v = xr[2 * x] | (xr[2 * x + 1] << 8);
                    c[0] = static_cast<std::uint8_t>((((v >> 11) * 527) + 23) >> 6);
                    c[1] = static_cast<std::uint8_t>(((((v >> 5) & 63) * 1036) + 132) >> 8);
                    c[2] = static_cast<std::uint8_t>((((v & 31) * 527) + 23) >> 6);
                    c[3] = 255;
                    break;
                }
                case 24:
                    c[0] = xr[3 * x + 2];
                    c[1] = xr[3 * x + 1];
                    c[2] = xr[3 * x];
                    c[3] = 255;
                    break;
                default:
                    c[0] = xr[4 * x + 2];
                    c[1] = xr[4 * x + 1];
                    c[2] = xr[4 * x];
                    c[3] = xr[4 * x + 3];
                    break;
            }
            const bool and_bit = ar && ((ar[x / 8] >> (7 - x % 8)) & 1);
            const bool black = c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 255;
            const bool white = c[0] == 255 && c[1] == 255 && c[2] == 255 && c[3] == 255;
            if (and_bit && black) {
                dst[0] = dst[1] = dst[2] = dst[3] = 0;
            } else if (and_bit && white) {
                if (web_view_draws) {
                    // An inverting pixel cannot be shown by a cursor: a checkerboard keeps it
                    // visible on any background.
                    const std::uint8_t v = ((x & 1) == (r & 1)) ? 255 : 0;
                    dst[0] = dst[1] = dst[2] = v;
                    dst[3] = 255;
                } else {
                    dst[0] = dst[1] = dst[2] = 255;
                    dst[3] = 0;  // the framebuffer's "invert" marker
                }
            } else if (web_view_draws) {
                std::copy_n(c, 4, dst);
            } else {
                // Premultiplied by alpha for the framebuffer's blending.
                for (int i = 0; i < 3; ++i) {
                    dst[i] = static_cast<std::uint8_t>(unsigned{c[i]} * c[3] / 255);
                }
                dst[3] = c[3];
            }
        }
    }
    return out;
}

}  // namespace tessel::graphics::pointer
