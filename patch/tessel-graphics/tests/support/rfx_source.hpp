// Test sources of RemoteFX tile data: a deterministic picture, its tiles encoded by xrdp's own
// RemoteFX encoder (RLGR1, one quant set), and the PSNR of a decoded picture against its
// source. Coefficient planes of the tests' own are written by support/rlgr1_writer.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <rfxcodec_encode.h>
}

#include "support/rlgr1_writer.hpp"
#include "tessel/pdu/codecs/rfx.hpp"

namespace tessel::testing {

// Red, green, blue, alpha pixels, rows top to bottom.
struct Picture {
    std::size_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Smooth gradients, ripples and a few hard edges: something like a desktop with photos.
inline Picture test_picture(std::size_t w, std::size_t h, int seed = 0) {
    Picture p{w, h, std::vector<std::uint8_t>(w * h * 4)};
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const double fx = static_cast<double>(x) + seed * 7, fy = static_cast<double>(y);
            double r = 128 + 90 * std::sin(fx / 23.0) * std::cos(fy / 31.0);
            double g = 40 + 180.0 * static_cast<double>(y) / static_cast<double>(h);
            double b = 128 + 100 * std::sin((fx + fy) / 17.0);
            if (((x / 40) + (y / 56)) % 5 == 0) r = 240, g = 240, b = 250;  // window areas
            if (x % 97 < 2) r = g = b = 20;                                 // thin dark lines
            auto* px = &p.rgba[(y * w + x) * 4];
            px[0] = static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
            px[1] = static_cast<std::uint8_t>(std::clamp(g, 0.0, 255.0));
            px[2] = static_cast<std::uint8_t>(std::clamp(b, 0.0, 255.0));
            px[3] = 255;
        }
    }
    return p;
}

struct EncodedTile {
    std::uint16_t x_idx = 0, y_idx = 0;
    std::vector<std::uint8_t> y, cb, cr;
};

// Every 64 × 64 tile of the picture, encoded by xrdp's encoder with one quant set of ten
// equal values `q` (so the classic and progressive band mappings agree).
inline std::vector<EncodedTile> encode_tiles(const Picture& p, int q) {
    // The encoder reports the processor features it found on stdout: kept out of test output.
    std::fflush(stdout);
    const int saved = ::dup(1);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
    void* enc = rfxcodec_encode_create(static_cast<int>(p.width), static_cast<int>(p.height),
                                       RFX_FORMAT_RGBA, RFX_FLAGS_RLGR1);
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, 1);
        ::close(saved);
    }
    if (!enc) throw std::runtime_error("rfxcodec_encode_create failed");
    std::vector<rfx_tile> tiles;
    for (std::size_t ty = 0; ty < p.height; ty += 64)
        for (std::size_t tx = 0; tx < p.width; tx += 64)
            tiles.push_back({static_cast<int>(tx), static_cast<int>(ty),
                             static_cast<int>(std::min<std::size_t>(64, p.width - tx)),
                             static_cast<int>(std::min<std::size_t>(64, p.height - ty)), 0, 0, 0});
    const rfx_rect region{0, 0, static_cast<int>(p.width), static_cast<int>(p.height)};
    const char quant_byte = static_cast<char>((q & 0x0F) | (q << 4));
    const char quants[5] = {quant_byte, quant_byte, quant_byte, quant_byte, quant_byte};
    std::vector<char> out(p.width * p.height * 8 + 65'536);
    int out_len = static_cast<int>(out.size());
    const int rc = rfxcodec_encode(
        enc, out.data(), &out_len, reinterpret_cast<const char*>(p.rgba.data()),
        static_cast<int>(p.width), static_cast<int>(p.height), static_cast<int>(p.width * 4),
        &region, 1, tiles.data(), static_cast<int>(tiles.size()), quants, 1);
    rfxcodec_encode_destroy(enc);
    if (rc < 0 || out_len <= 0) throw std::runtime_error("rfxcodec_encode failed");
    std::vector<EncodedTile> result;
    core::ReadCursor src{
        {reinterpret_cast<const std::uint8_t*>(out.data()), static_cast<std::size_t>(out_len)}};
    while (!src.is_empty()) {
        auto block = pdu::codecs::rfx::Block::decode(src);
        if (!block) throw std::runtime_error(block.error().to_string());
        if (const auto* set = std::get_if<pdu::codecs::rfx::TileSet>(&block->kind)) {
            for (const auto& t : set->tiles) {
                result.push_back({t.x_idx,
                                  t.y_idx,
                                  {t.y_data.begin(), t.y_data.end()},
                                  {t.cb_data.begin(), t.cb_data.end()},
                                  {t.cr_data.begin(), t.cr_data.end()}});
            }
        }
    }
    return result;
}

// PSNR in dB over the red, green and blue bytes.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    if (sum == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

}  // namespace tessel::testing
