// RDP 6.0 planar decoding. The plane buffer is reused between calls; every plane read and
// every run is checked against the stream and the plane's size.
#include "tessel/graphics/planar.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::graphics {

std::string PlanarError::to_string() const {
    switch (kind_) {
        case Kind::Header:
            return "failed to decode RDP6 bitmap stream PDU";
        case Kind::Rle:
            return "failed to perform RLE decompression of RDP6 bitmap stream";
        case Kind::PlaneSize:
            return "color plane data size provided in PDU is not sufficient to reconstruct the "
                   "bitmap";
    }
    return "planar error";
}

namespace {

constexpr std::uint8_t CLL_MASK = 0x07;
constexpr std::uint8_t CS = 0x08;
constexpr std::uint8_t RLE = 0x10;
constexpr std::uint8_t NA = 0x20;

// Decodes one RLE plane of w × h into `dst`; returns the bytes consumed, or nothing on error.
bool decode_rle_plane(std::span<const std::uint8_t> src, std::size_t& in, std::uint8_t* dst,
                      std::size_t w, std::size_t h) {
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* row = dst + y * w;
        std::size_t x = 0;
        std::uint8_t last = 0;
        while (x < w) {
            if (in >= src.size()) return false;
            const std::uint8_t c = src[in++];
            if (c == 0) return false;
            std::size_t run = c & 0x0F;
            std::size_t raw = c >> 4;
            if (run == 1) {
                run = 16 + raw;
                raw = 0;
            } else if (run == 2) {
                run = 32 + raw;
                raw = 0;
            }
            if (raw + run > w - x || raw > src.size() - in) return false;
            for (std::size_t i = 0; i < raw; ++i) row[x++] = last = src[in++];
            for (std::size_t i = 0; i < run; ++i) row[x++] = last;
        }
        if (y > 0) {
            const std::uint8_t* up = row - w;
            for (std::size_t i = 0; i < w; ++i) {
                const std::uint8_t d = row[i];
                const std::uint8_t delta = (d & 1) ? static_cast<std::uint8_t>(-(d >> 1) - 1)
                                                   : static_cast<std::uint8_t>(d >> 1);
                row[i] = static_cast<std::uint8_t>(up[i] + delta);
            }
        }
    }
    return true;
}

std::uint8_t clamp(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

std::expected<void, PlanarError> BitmapStreamDecoder::decode(std::span<const std::uint8_t> stream,
                                                             std::vector<std::uint8_t>& out,
                                                             std::size_t width,
                                                             std::size_t height) {
    if (stream.empty()) return std::unexpected(PlanarError::header("not enough bytes"));
    const std::uint8_t header = stream[0];
    const bool rle = header & RLE;
    const bool alpha = !(header & NA);
    const unsigned cll = header & CLL_MASK;
    const bool cs = cll != 0 && (header & CS);
    if (!rle && stream.size() < 2) {
        return std::unexpected(
            PlanarError::header("missing padding byte from zero-sized non-RLE bitmap data"));
    }
    const auto planes = rle ? stream.subspan(1) : stream.subspan(1, stream.size() - 2);

    const std::size_t luma = width * height;
    const std::size_t cw = cs ? (width + 1) / 2 : width;
    const std::size_t ch = cs ? (height + 1) / 2 : height;
    const std::size_t chroma = cw * ch;
    const std::size_t colour_total = luma + 2 * chroma;

    const std::uint8_t* p0;
    const std::uint8_t* p1;
    const std::uint8_t* p2;
    if (!rle) {
        const std::size_t need = (alpha ? luma : 0) + colour_total;
        if (planes.size() < need) return std::unexpected(PlanarError::plane_size());
        p0 = planes.data() + (alpha ? luma : 0);
        p1 = p0 + luma;
        p2 = p1 + chroma;
    } else {
        planes_.resize(colour_total);
        std::size_t in = 0;
        // The alpha plane is decoded into the space the colour planes then overwrite.
        if (alpha && (planes_.size() < luma ||
                      !decode_rle_plane(planes, in, planes_.data(), width, height))) {
            return std::unexpected(PlanarError::rle());
        }
        if (!decode_rle_plane(planes, in, planes_.data(), width, height) ||
            !decode_rle_plane(planes, in, planes_.data() + luma, cw, ch) ||
            !decode_rle_plane(planes, in, planes_.data() + luma + chroma, cw, ch)) {
            return std::unexpected(PlanarError::rle());
        }
        p0 = planes_.data();
        p1 = p0 + luma;
        p2 = p1 + chroma;
    }

    out.reserve(out.size() + luma * 3);
    if (cll == 0) {
        for (std::size_t i = 0; i < luma; ++i) {
            out.push_back(p0[i]);
            out.push_back(p1[i]);
            out.push_back(p2[i]);
        }
        return {};
    }
    const unsigned s = cs ? 1 : 0;
    const unsigned shift = cll - 1;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t i = y * width + x;
            const std::size_t j = (x >> s) + (y >> s) * cw;
            const int Y = p0[i];
            const int co = static_cast<std::int8_t>(static_cast<std::uint8_t>(p1[j] << shift));
            const int cg = static_cast<std::int8_t>(static_cast<std::uint8_t>(p2[j] << shift));
            const std::uint8_t r = clamp(Y + co - cg);
            const std::uint8_t g = clamp(Y + cg);
            const std::uint8_t b = clamp(Y - co - cg);
            // Without an alpha plane the stream's colour order is blue first: the sender
            // compensates for it, so the order stays as received.
            if (alpha) {
                out.push_back(r);
                out.push_back(g);
                out.push_back(b);
            } else {
                out.push_back(b);
                out.push_back(g);
                out.push_back(r);
            }
        }
    }
    return {};
}

}  // namespace tessel::graphics
