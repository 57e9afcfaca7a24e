#include "support/rfx_encoder/rfx_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#ifdef TOLVARIN_HAVE_RFXENCODE
extern "C" {
#include <rfxcodec_encode.h>
}
#endif

namespace tolvarin::testing::rfx_encoder {

std::string_view name(Entropy e) {
    return e == Entropy::Rlgr1 ? "RLGR1" : "RLGR3";
}

namespace {
std::uint8_t clamp8(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}
}  // namespace

Picture gradient_pattern(std::uint16_t width, std::uint16_t height) {
    Picture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            auto* px = p.rgba.data() + (y * width + x) * 4;
            const double fx = width > 1 ? double(x) / (width - 1) : 0.0;
            const double fy = height > 1 ? double(y) / (height - 1) : 0.0;
            double r = 255.0 * fx, g = 255.0 * fy, b = 255.0 * (1.0 - fx);
            // 16-pixel checkerboard in the lower half: flat squares with hard edges.
            if (y >= height / 2u && ((x / 16) + (y / 16)) % 2 == 0) r = 230, g = 40, b = 20;
            // A white line every 24 columns and a dark one every 20 rows.
            if (x % 24 == 5) r = g = b = 255;
            if (y % 20 == 9) r = g = b = 16;
            px[0] = clamp8(r), px[1] = clamp8(g), px[2] = clamp8(b), px[3] = 255;
        }
    }
    return p;
}

Picture photo_noise(std::uint16_t width, std::uint16_t height, std::uint32_t seed) {
    Picture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::mt19937 rng{seed};
    std::normal_distribution<double> grain{0.0, 6.0};
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            auto* px = p.rgba.data() + (y * width + x) * 4;
            const double s = std::sin(double(x) / 11.0) * std::cos(double(y) / 17.0);
            const double t = std::sin(double(x + 2 * y) / 29.0);
            px[0] = clamp8(150 + 80 * s + grain(rng));
            px[1] = clamp8(110 + 60 * t + grain(rng));
            px[2] = clamp8(70 + 50 * (s - t) + grain(rng));
            px[3] = 255;
        }
    }
    return p;
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Picture& picture,
                                                             Entropy entropy,
                                                             const std::uint8_t (&quant)[5]) {
#ifndef TOLVARIN_HAVE_RFXENCODE
    (void)picture, (void)entropy, (void)quant;
    return std::unexpected(
        std::string{"xrdp's RemoteFX encoder (librfxencode, pkg-config rfxcodec) was not found "
                    "at build time: install the Debian package xrdp"});
#else
    const int w = picture.width, h = picture.height;
    if (w == 0 || h == 0) return std::unexpected(std::string{"empty picture"});
    // The encoder reads whole 64 × 64 tiles: hand it a buffer padded to tile multiples, the
    // padding repeating the last column and row.
    const int pw = (w + 63) / 64 * 64, ph = (h + 63) / 64 * 64;
    std::vector<std::uint8_t> buf(std::size_t(pw) * ph * 4);
    for (int y = 0; y < ph; ++y) {
        for (int x = 0; x < pw; ++x) {
            const auto* s = picture.rgba.data() +
                            (std::size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 4;
            auto* d = buf.data() + (std::size_t(y) * pw + x) * 4;
            // RFX_FORMAT_BGRA: B, G, R, A in memory.
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
        }
    }
    const int flags = entropy == Entropy::Rlgr1 ? RFX_FLAGS_RLGR1 : RFX_FLAGS_RLGR3;
    void* handle = nullptr;
    if (rfxcodec_encode_create_ex(w, h, RFX_FORMAT_BGRA, flags, &handle) != 0 || !handle)
        return std::unexpected(std::string{"rfxcodec_encode_create_ex failed"});

    std::vector<rfx_tile> tiles;
    for (int y = 0; y < h; y += 64)
        for (int x = 0; x < w; x += 64)
            tiles.push_back({x, y, std::min(64, w - x), std::min(64, h - y), 0, 0, 0});
    const rfx_rect region{0, 0, w, h};
    std::vector<std::uint8_t> out(std::size_t(pw) * ph * 8 + 65536);
    int out_len = static_cast<int>(out.size());
    const int rc = rfxcodec_encode(handle, reinterpret_cast<char*>(out.data()), &out_len,
                                   reinterpret_cast<const char*>(buf.data()), pw, ph, pw * 4,
                                   &region, 1, tiles.data(), static_cast<int>(tiles.size()),
                                   reinterpret_cast<const char*>(quant), 1);
    rfxcodec_encode_destroy(handle);
    // It answers with the number of tiles it wrote: fewer means the output was too small.
    if (rc != static_cast<int>(tiles.size()) || out_len <= 0 || std::size_t(out_len) > out.size())
        return std::unexpected("rfxcodec_encode wrote " + std::to_string(rc) + " of " +
                               std::to_string(tiles.size()) + " tiles");
    out.resize(std::size_t(out_len));
    return out;
#endif
}

std::vector<Case> psnr_cases() {
    std::vector<Case> all;
    for (auto e : {Entropy::Rlgr1, Entropy::Rlgr3}) {
        all.push_back({"gradient", 128, 64, e, false, 37.5});
        all.push_back({"gradient", 100, 70, e, false, 37.5});  // partial tiles at both edges
        all.push_back({"noise", 256, 192, e, false, 31.0});
        all.push_back({"noise", 150, 90, e, false, 31.0});
        all.push_back({"noise", 256, 192, e, true, 22.0});
    }
    return all;
}

Picture picture_of(const Case& c) {
    return std::string_view{c.picture} == "gradient"
               ? gradient_pattern(c.width, c.height)
               : photo_noise(c.width, c.height, 0x5EEDu + c.width);
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Case& c, const Picture& p) {
    return c.coarse ? encode(p, c.entropy, kQuantCoarse) : encode(p, c.entropy);
}

std::string label(const Case& c) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %ux%u %s%s", c.picture, unsigned{c.width},
                  unsigned{c.height}, name(c.entropy).data(), c.coarse ? " coarse" : "");
    return text;
}

double psnr(const Picture& source, const std::uint8_t* decoded, std::size_t decoded_stride,
            bool swap_red_blue) {
    double sum = 0;
    for (std::size_t y = 0; y < source.height; ++y) {
        const auto* s = source.rgba.data() + y * source.width * 4;
        const auto* d = decoded + y * decoded_stride;
        for (std::size_t x = 0; x < source.width; ++x, s += 4, d += 4) {
            const int r = swap_red_blue ? d[2] : d[0], b = swap_red_blue ? d[0] : d[2];
            for (int e : {s[0] - r, s[1] - d[1], s[2] - b}) sum += double(e) * e;
        }
    }
    const double mse = sum / (3.0 * source.width * source.height);
    if (mse == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace tolvarin::testing::rfx_encoder
