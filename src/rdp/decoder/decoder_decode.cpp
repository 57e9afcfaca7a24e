// The decode phase of the fast-path decoder: RemoteFX tile jobs and bitmap jobs to RGBA
// tiles, each on the calling thread's own scratch.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "rdp/decoder/decoder.hpp"
#include "rdp/simd/convert.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/planar.hpp"
#include "tessel/graphics/rle.hpp"
#include "tessel/graphics/rlgr.hpp"

namespace tolvarin::rdp::decoder {

namespace graphics = tessel::graphics;
using Kind = GraphicsError::Kind;

namespace {

constexpr std::string_view TARGET = "tolvarin_desktop_lib::rdp::decoder";
constexpr std::size_t TILE_SIDE = 64;
// The largest index whose pixel offset fits 16 bits: 1,023 × 64 = 65,472, while 1,024 × 64 =
// 65,536 does not.
constexpr std::uint16_t MAX_TILE_INDEX = 1'023;

// Planes of 64 × 64 = 4,096 values, 32 KiB in all. `work` is the inverse transform's scratch, used
// for one component after another.
struct RfxScratch {
    std::array<std::int16_t, 4'096> y{};
    std::array<std::int16_t, 4'096> cb{};
    std::array<std::int16_t, 4'096> cr{};
    std::array<std::int16_t, 4'096> work{};
};
// The vectors keep their capacity between jobs, so a thread stops allocating once it has met its
// largest bitmap. They also keep the last job's bytes and must be cleared before use.
struct BitmapScratch {
    graphics::BitmapStreamDecoder planar;
    std::vector<std::uint8_t> planar_out;
    std::vector<std::uint8_t> rle_out;
};
// One T per thread, made on first use and kept until the thread ends. It lives on the heap, so
// thread-local storage holds just a pointer. The reference must not be handed to another thread.
template <class T>
T& thread_scratch() {
    thread_local std::unique_ptr<T> scratch;
    if (!scratch) scratch = std::make_unique<T>();
    return *scratch;
}

// Saturates instead of wrapping: base 100 and index 3 give 292, base 100 and index 1,023 give
// 65,572, cut to 65,535. No 16-bit exclusive edge lies beyond 65,535, so a saturated tile fails
// the caller's edge test and is skipped rather than painted near the origin.
std::uint16_t tile_origin(std::uint16_t base, std::uint16_t index) {
    const std::uint32_t step = index > MAX_TILE_INDEX ? 65'535 : std::uint32_t{index} * TILE_SIDE;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(base + step, 65'535));
}

// Rows of an RGBA image swapped top for bottom.
void flip_rows(std::vector<std::uint8_t>& rgba, std::size_t row_bytes) {
    if (row_bytes == 0) return;
    const std::size_t rows = rgba.size() / row_bytes;
    // Half the rows are enough, since each swap settles two; with 5 rows, 0 and 4 then 1 and 3
    // swap, and row 2 stays.
    for (std::size_t k = 0; k < rows / 2; ++k) {
        std::swap_ranges(rgba.begin() + static_cast<std::ptrdiff_t>(k * row_bytes),
                         rgba.begin() + static_cast<std::ptrdiff_t>((k + 1) * row_bytes),
                         rgba.begin() + static_cast<std::ptrdiff_t>((rows - 1 - k) * row_bytes));
    }
}

using PackedConvert = std::expected<void, simd::PackedLengthError> (*)(
    std::span<const std::uint8_t>, std::vector<std::uint8_t>&);

// Converts codec rows stored bottom-up into top-down RGBA in one pass: row by row from the last,
// so no second pass swaps rows. Data that is not whole rows is converted and flipped as before.
std::expected<void, simd::PackedLengthError> convert_bottom_up(PackedConvert convert,
                                                               std::span<const std::uint8_t> in,
                                                               std::size_t in_row,
                                                               std::size_t out_row,
                                                               std::vector<std::uint8_t>& out) {
    if (in_row == 0 || in.size() % in_row != 0) {
        auto converted = convert(in, out);
        if (converted) flip_rows(out, out_row);
        return converted;
    }
    // The converter appends to `out`, so reading the last stored row first puts it on top. The
    // decrement sits in the test because `r` is unsigned: 3 rows run as 2, 1, 0.
    for (std::size_t r = in.size() / in_row; r-- > 0;) {
        if (auto converted = convert(in.subspan(r * in_row, in_row), out); !converted)
            return converted;
    }
    return {};
}

// Uncompressed rows stored bottom-up, each `in_bytes` long; a row not wholly in the data is
// written as zeros, the first such row logged.
void convert_rows(const BitmapJob& job, std::size_t in_bytes, PackedConvert convert,
                  std::vector<std::uint8_t>& out) {
    const std::size_t w = job.width;
    const std::size_t h = job.height;
    bool logged = false;
    for (std::size_t i = 0; i < h; ++i) {
        // With 3 rows of 8 bytes, output rows 0, 1 and 2 read from offsets 16, 8 and 0. Data cut
        // short therefore loses rows from the top of the picture.
        const std::size_t offset = (h - 1 - i) * in_bytes;
        // The first test keeps the subtraction from wrapping. With 20 bytes, the row at offset 16
        // has 4 of its 8 bytes and counts as missing.
        if (offset > job.data.size() || job.data.size() - offset < in_bytes) {
            if (!logged) {
                TLOG_WARN(TARGET,
                          "Truncated bitmap row {}/{}: offset {} needs {} bytes, src has {}", i, h,
                          offset, in_bytes, job.data.size());
                logged = true;
            }
            // The zero row holds the place of the missing one; without it the rows below would
            // move up.
            out.resize(out.size() + w * 4, 0);
            continue;
        }
        // Row lengths are whole pixels, so the converter cannot refuse them.
        (void)convert(std::span(job.data).subspan(offset, in_bytes), out);
    }
}

}  // namespace

// Runs all range checks before the entropy decoding. The frame is only read and the scratch
// belongs to the thread, so tiles of one frame can be decoded in parallel as long as each call has
// its own slot.
std::optional<DecodedTile> decode_rfx_tile(const RfxFrameShared& frame, const RfxTileJob& job,
                                           std::optional<PixelBuffer>& slot) {
    const std::uint16_t x = tile_origin(frame.left, job.x_index);
    const std::uint16_t y = tile_origin(frame.top, job.y_index);
    // Also guarantees that the two subtractions below are positive, so width and height lie
    // between 1 and 64.
    if (x >= frame.right || y >= frame.bottom) return std::nullopt;
    const auto width =
        static_cast<std::uint16_t>(std::min<std::size_t>(TILE_SIDE, frame.right - x));
    const auto height =
        static_cast<std::uint16_t>(std::min<std::size_t>(TILE_SIDE, frame.bottom - y));
    const std::size_t have = frame.quants.size();
    const std::pair<const char*, std::uint8_t> indices[] = {
        {"y", job.quant_y}, {"cb", job.quant_cb}, {"cr", job.quant_cr}};
    for (const auto& [name, index] : indices) {
        if (index >= have) {
            TLOG_WARN(TARGET, "RFX tile skipped: invalid {}_quant_index {}", name, index);
            return std::nullopt;
        }
    }
    // Compares by subtraction because offset + length could wrap in 32 bits. subspan does not
    // check its arguments, so this test has to come before the slices are taken.
    const auto in_arena = [&](std::uint32_t offset, std::uint32_t length) {
        return offset <= frame.arena.size() && frame.arena.size() - offset >= length;
    };
    if (!in_arena(job.y_offset, job.y_length) || !in_arena(job.cb_offset, job.cb_length) ||
        !in_arena(job.cr_offset, job.cr_length)) {
        TLOG_WARN(TARGET, "RFX tile skipped: arena slice OOB at ({}, {})", job.x_index,
                  job.y_index);
        return std::nullopt;
    }
    RfxScratch& s = thread_scratch<RfxScratch>();
    struct Component {
        const char* name;
        std::uint32_t offset, length;
        std::uint8_t quant;
        std::array<std::int16_t, 4'096>* plane;
    };
    const Component components[] = {{"Y", job.y_offset, job.y_length, job.quant_y, &s.y},
                                    {"Cb", job.cb_offset, job.cb_length, job.quant_cb, &s.cb},
                                    {"Cr", job.cr_offset, job.cr_length, job.quant_cr, &s.cr}};
    // The steps work in place on the plane and their order matters: entropy decoding fills it, the
    // LL3 band is turned from differences into values, the values are scaled by the quantizer, and
    // the inverse transform yields samples.
    for (const auto& c : components) {
        const auto data = std::span(frame.arena).subspan(c.offset, c.length);
        if (auto r = graphics::rlgr::decode(frame.entropy_algorithm, data, *c.plane); !r) {
            TLOG_WARN(TARGET, "RFX tile skipped: {} decode failed: rlgr::decode: {}", c.name,
                      r.error().to_string());
            return std::nullopt;
        }
        graphics::decode_ll3_differential(
            std::span(*c.plane).subspan(graphics::LL3_OFFSET, graphics::LL3_SIZE));
        graphics::rfx_dequantize(*c.plane, frame.quants[c.quant].values);
        graphics::dwt::inverse_tile(*c.plane, s.work);
    }
    // The slot is first touched here, so a tile skipped above leaves its buffer there for reuse.
    // An empty slot simply means a new buffer.
    PixelBuffer buffer = slot ? std::move(*slot) : PixelBuffer{};
    slot.reset();
    if (buffer.size() < simd::kTileRgbaBytes) buffer.resize(simd::kTileRgbaBytes, 0);
    // Converts the full 64 × 64 tile even when part of it lies outside the frame; the clipping
    // follows.
    simd::ycbcr_tile_to_rgba(s.y, s.cb, s.cr, buffer);
    if (width == TILE_SIDE && height == TILE_SIDE) {
        return DecodedTile{std::move(buffer), x, y, width, height};
    }
    // A tile at x = 64 in a frame with right = 100 is 36 pixels wide: 144 bytes are copied from
    // each 256-byte row, leaving the rows packed without gaps.
    PixelBuffer visible(std::size_t{width} * height * 4);
    for (std::size_t row = 0; row < height; ++row) {
        std::memcpy(visible.data() + row * width * 4, buffer.data() + row * TILE_SIDE * 4,
                    std::size_t{width} * 4);
    }
    slot = std::move(buffer);  // back to the session for recycling
    return DecodedTile{std::move(visible), x, y, width, height};
}

// The depth and the compressed flag choose among raw rows, the planar codec and RLE. These routes
// append top-down RGBA to `out`, and the shared tail fixes its size and clips it.
std::expected<DecodedTile, GraphicsError> bitmap_to_rgba(const BitmapJob& job,
                                                         std::optional<PixelBuffer>& slot) {
    const std::size_t w = job.width;
    const std::size_t h = job.height;
    PixelBuffer out = slot ? std::move(*slot) : PixelBuffer{};
    // The slot is emptied at once, so after an error the buffer is freed with `out` and does not
    // return to the slot.
    slot.reset();
    // Needed because the converters append; clearing keeps the recycled capacity.
    out.clear();
    out.reserve(w * h * 4);
    const auto fail = [](GraphicsError e) { return std::unexpected(std::move(e)); };
    if (!job.compressed) {
        // Raw rows are taken as tightly packed: a width of 4 means 16 bytes at 32 bits, 12 at 24,
        // and 8 at 16 or 15.
        switch (job.bits_per_pixel) {
            case 32:
                convert_rows(job, w * 4, simd::bgrx_to_rgba, out);
                break;
            case 24:
                convert_rows(job, w * 3, simd::bgr24_to_rgba, out);
                break;
            // 15 and 16 bits follow the same row rule, so a tile is always w × h pixels.
            case 16:
                convert_rows(job, w * 2, simd::rgb16_to_rgba, out);
                break;
            case 15:
                convert_rows(job, w * 2, simd::rgb15_to_rgba, out);
                break;
            default:
                return fail(GraphicsError::make(
                    Kind::Unsupported,
                    fmt::format("Unsupported uncompressed bitmap bpp={}", job.bits_per_pixel)));
        }
    } else if (job.bits_per_pixel == 32) {
        BitmapScratch& s = thread_scratch<BitmapScratch>();
        s.planar_out.clear();
        // Three bytes per pixel although the input is 32-bit: the planar output is read as RGB
        // without alpha.
        s.planar_out.reserve(w * h * 3);
        if (auto r = s.planar.decode(job.data, s.planar_out, w, h); !r) {
            return fail(GraphicsError::caused(Kind::Codec, "BitmapStreamDecoder",
                                              core::ErrorSource(r.error())));
        }
        // Whole pixels are checked here, which is why the result of the conversion below can be
        // ignored.
        if (s.planar_out.size() % 3 != 0) {
            return fail(GraphicsError::make(
                Kind::Codec,
                fmt::format("BitmapStreamDecoder produced non-multiple-of-3 output: {} bytes",
                            s.planar_out.size())));
        }
        (void)convert_bottom_up(simd::rgb24_to_rgba, s.planar_out, w * 3, w * 4, out);
    } else {
        BitmapScratch& s = thread_scratch<BitmapScratch>();
        s.rle_out.clear();
        // Rounds bits up to bytes: 15 gives 22 / 8 = 2, 24 gives 31 / 8 = 3.
        s.rle_out.reserve(w * h * ((job.bits_per_pixel + 7u) / 8u));
        auto format = graphics::rle::decompress(job.data, s.rle_out, w, h, job.bits_per_pixel);
        if (!format) {
            return fail(GraphicsError::caused(Kind::Codec, "rle::decompress",
                                              core::ErrorSource(format.error())));
        }
        std::expected<void, simd::PackedLengthError> converted;
        // The converter follows the format the decompressor reports, not the job's depth. Rgb24
        // rows are read in BGR byte order despite the name, unlike the planar output above.
        switch (*format) {
            case graphics::rle::RlePixelFormat::Rgb24:
                converted = convert_bottom_up(simd::bgr24_to_rgba, s.rle_out, w * 3, w * 4, out);
                break;
            case graphics::rle::RlePixelFormat::Rgb16:
                converted = convert_bottom_up(simd::rgb16_to_rgba, s.rle_out, w * 2, w * 4, out);
                break;
            case graphics::rle::RlePixelFormat::Rgb15:
                converted = convert_bottom_up(simd::rgb15_to_rgba, s.rle_out, w * 2, w * 4, out);
                break;
            // Palette indices need a colour table to become RGBA, and the job carries none.
            case graphics::rle::RlePixelFormat::Rgb8:
                return fail(GraphicsError::make(Kind::Unsupported,
                                                "8bpp palette bitmap not supported in fast path"));
        }
        if (!converted) {
            return fail(GraphicsError::caused(Kind::Codec, "rle::decompress",
                                              core::ErrorSource(to_string(converted.error()))));
        }
    }
    // Codec output is always w × h pixels; keep the tile's size exact whatever happened.
    out.resize(w * h * 4, 0);
    // TS_BITMAP_DATA widths are padded to a multiple of 4: only the destination rectangle is
    // painted, so the padding columns (and any extra rows) are cut off here.
    const std::size_t vw = job.right > job.x ? std::min<std::size_t>(w, job.right - job.x) : 0;
    // An edge at or before the origin gives 0 rather than a wrapped size. With x = 10, right = 71
    // and w = 64, the visible width is 61.
    const std::size_t vh = job.bottom > job.y ? std::min<std::size_t>(h, job.bottom - job.y) : 0;
    if (vw != w || vh != h) {
        // Packs the rows in place. Row 0 is already right; with w = 64 and vw = 61, row 1 moves
        // from byte 256 to 244. Going downwards, a row never overwrites one still to be moved, but
        // it can overlap its own old place, hence memmove.
        for (std::size_t row = 1; row < vh; ++row) {
            std::memmove(out.data() + row * vw * 4, out.data() + row * w * 4, vw * 4);
        }
        // Must follow the loop, which still reads from the wide rows.
        out.resize(vw * vh * 4);
    }
    // The origin stays as given, because clipping removes columns on the right and rows at the
    // bottom only. A tile clipped to nothing is returned with an empty buffer, not as an error.
    return DecodedTile{std::move(out), job.x, job.y, static_cast<std::uint16_t>(vw),
                       static_cast<std::uint16_t>(vh)};
}

}  // namespace tolvarin::rdp::decoder
