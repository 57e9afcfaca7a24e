// Bitmap updates (uncompressed with row padding, interleaved RLE, RDP 6.0 planar) and pointer
// updates (system pointers, position, shapes and the pointer cache).
#include "tessel/session/updates.hpp"

#include <string>

#include "tessel/graphics/rle.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session {

namespace fp = pdu::fast_path;

namespace {

void warn(std::string message) {
    core::log_record(core::LogLevel::Warn, log_target::FAST_PATH, message);
}

}  // namespace

std::expected<std::vector<UpdateKind>, SessionError> apply_bitmap_update(
    GraphicsState& state, DecodedImage& image, const std::vector<fp::BitmapData>& rects) {
    std::vector<std::uint8_t> scratch;
    std::optional<InclusiveRectangle> region;
    for (const auto& bmp : rects) {
        scratch.clear();
        RectResult written = std::nullopt;
        const std::size_t width = bmp.width;
        if (!(bmp.compression_flags & fp::BITMAP_COMPRESSION)) {
            Bytes data = bmp.bitmap_data;
            const std::size_t row = (bmp.bits_per_pixel + 7u) / 8u * width;
            const std::size_t padded = (row + 3) / 4 * 4;
            if (row != padded) {
                for (std::size_t at = 0; at < data.size(); at += padded) {
                    const std::size_t chunk = std::min(padded, data.size() - at);
                    scratch.insert(
                        scratch.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + std::min(chunk, row)));
                }
                data = scratch;
            }
            switch (bmp.bits_per_pixel) {
                case 8:
                    written = write_bitmap_8bpp(image, data, bmp.rectangle, width, state.palette);
                    break;
                case 15:
                    written = write_bitmap_15bpp(image, data, bmp.rectangle, width);
                    break;
                case 16:
                    written = write_bitmap_16bpp(image, data, bmp.rectangle, width);
                    break;
                case 24:
                    written = write_bitmap_24bpp(image, data, bmp.rectangle, width);
                    break;
                case 32:
                    written = write_bitmap_32bpp(image, data, bmp.rectangle, width);
                    break;
                default:
                    warn("Unsupported uncompressed bitmap depth: " +
                         std::to_string(bmp.bits_per_pixel) + " bpp");
                    written = bmp.rectangle;
                    break;
            }
        } else if (bmp.bits_per_pixel == 32) {
            auto r = state.planar.decode(bmp.bitmap_data, scratch, width, bmp.height);
            if (!r) {
                warn("Invalid RDP6_BITMAP_STREAM: " + r.error().to_string());
                written = bmp.rectangle;
            } else {
                written = write_bitmap_rgb24(image, scratch, bmp.rectangle, width);
            }
        } else {
            auto r = graphics::rle::decompress(bmp.bitmap_data, scratch, width, bmp.height,
                                               bmp.bits_per_pixel);
            if (!r) {
                warn("Invalid RLE-compressed bitmap: " + r.error().to_string());
                written = bmp.rectangle;
            } else {
                switch (*r) {
                    case graphics::rle::RlePixelFormat::Rgb8:
                        written =
                            write_bitmap_8bpp(image, scratch, bmp.rectangle, width, state.palette);
                        break;
                    case graphics::rle::RlePixelFormat::Rgb15:
                        written = write_bitmap_15bpp(image, scratch, bmp.rectangle, width);
                        break;
                    case graphics::rle::RlePixelFormat::Rgb16:
                        written = write_bitmap_16bpp(image, scratch, bmp.rectangle, width);
                        break;
                    case graphics::rle::RlePixelFormat::Rgb24:
                        written = write_bitmap_24bpp(image, scratch, bmp.rectangle, width);
                        break;
                }
            }
        }
        if (!written) return std::unexpected(std::move(written).error());
        region = union_of(region, *written);
    }
    if (region) return std::vector<UpdateKind>{update_kind::Region{*region}};
    return std::vector<UpdateKind>{update_kind::None{}};
}

namespace {

void push_region(std::vector<UpdateKind>& out, const std::optional<InclusiveRectangle>& r) {
    if (r) out.emplace_back(update_kind::Region{*r});
}

std::expected<void, SessionError> hide(GraphicsState& state, DecodedImage& image,
                                       std::vector<UpdateKind>& out) {
    if (!state.pointer_software_rendering || state.pointer_hidden) return {};
    state.pointer_hidden = true;
    if (image.pointer_visible()) {
        image.set_pointer_visible(false);
        auto r = image.lift_pointer();
        if (!r) return std::unexpected(std::move(r).error());
        push_region(out, *r);
    }
    return {};
}

SessionError cache_index_error() {
    return SessionError::decode(
        "decode error",
        core::DecodeError::invalid_field("pointer update", "cacheIndex",
                                         "pointer cache index beyond the advertised cache size"));
}

}  // namespace

std::expected<std::vector<UpdateKind>, SessionError> apply_pointer_update(
    GraphicsState& state, DecodedImage& image, const PointerUpdate& update) {
    std::vector<UpdateKind> out;
    if (!state.enable_server_pointer) return out;
    const bool software = state.pointer_software_rendering;

    // Decodes a shape, stores it in the cache and shows it.
    const auto shape = [&](std::uint16_t cache_index, const graphics::pointer::PointerSource& src,
                           std::string_view context) -> std::expected<void, SessionError> {
        if (cache_index >= POINTER_CACHE_SIZE) return std::unexpected(cache_index_error());
        auto decoded = graphics::pointer::decode_pointer_bitmap(src, !software);
        if (!decoded) {
            return std::unexpected(
                SessionError::custom(context).with_source(std::move(decoded).error()));
        }
        auto pointer = std::make_shared<const DecodedPointer>(std::move(*decoded));
        state.pointer_cache[cache_index] = pointer;
        if (!software) {
            out.emplace_back(update_kind::PointerBitmap{std::move(pointer)});
            return {};
        }
        auto r = image.set_pointer(std::move(pointer));
        if (!r) return std::unexpected(std::move(r).error());
        push_region(out, *r);
        return {};
    };
    const auto source = [](const fp::ColorPointerAttribute& c, std::uint16_t bpp) {
        return graphics::pointer::PointerSource{c.xor_mask, c.and_mask,   c.width,     c.height,
                                                bpp,        c.hot_spot.x, c.hot_spot.y};
    };

    std::expected<void, SessionError> r{};
    if (std::holds_alternative<fp::HiddenPointer>(update)) {
        out.emplace_back(update_kind::PointerHidden{});
        r = hide(state, image, out);
    } else if (std::holds_alternative<fp::DefaultPointer>(update)) {
        out.emplace_back(update_kind::PointerDefault{});
        r = hide(state, image, out);
    } else if (const auto* pos = std::get_if<fp::Point16>(&update)) {
        if (state.pointer_hidden || !software) {
            out.emplace_back(update_kind::PointerPosition{pos->x, pos->y});
        } else {
            auto moved = image.set_pointer_position(pos->x, pos->y);
            if (!moved) return std::unexpected(std::move(moved).error());
            push_region(out, *moved);
        }
    } else if (const auto* color = std::get_if<fp::ColorPointerAttribute>(&update)) {
        r = shape(color->cache_index, source(*color, 24),
                  "failed to decode color pointer attribute");
    } else if (const auto* attr = std::get_if<fp::PointerAttribute>(&update)) {
        r = shape(attr->color_pointer.cache_index, source(attr->color_pointer, attr->xor_bpp),
                  "failed to decode pointer attribute");
    } else if (const auto* large = std::get_if<fp::LargePointerAttribute>(&update)) {
        r = shape(large->cache_index,
                  {large->xor_mask, large->and_mask, large->width, large->height, large->xor_bpp,
                   large->hot_spot.x, large->hot_spot.y},
                  "failed to decode large pointer attribute");
    } else if (const auto* cached = std::get_if<fp::CachedPointerAttribute>(&update)) {
        if (cached->cache_index >= POINTER_CACHE_SIZE) return std::unexpected(cache_index_error());
        const auto it = state.pointer_cache.find(cached->cache_index);
        if (it != state.pointer_cache.end()) {
            out.emplace_back(update_kind::PointerHidden{});
            state.pointer_hidden = false;
            if (!software) {
                out.emplace_back(update_kind::PointerBitmap{it->second});
            } else {
                auto set = image.set_pointer(it->second);
                if (!set) return std::unexpected(std::move(set).error());
                push_region(out, *set);
            }
        } else {
            out.emplace_back(update_kind::PointerDefault{});
            state.pointer_hidden = true;
            if (software && image.pointer_visible()) {
                image.set_pointer_visible(false);
                auto lifted = image.lift_pointer();
                if (!lifted) return std::unexpected(std::move(lifted).error());
                push_region(out, *lifted);
            }
        }
    }
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

}  // namespace tessel::session
