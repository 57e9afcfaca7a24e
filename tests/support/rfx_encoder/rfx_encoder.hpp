// Known pictures encoded as RemoteFX messages by xrdp's own encoder (librfxencode of Debian's
// xrdp package), so that the decoders meet a server's bytes instead of our own writer's. Test
// use only: the product never links it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::testing::rfx_encoder {

enum class Entropy { Rlgr1, Rlgr3 };
std::string_view name(Entropy e);

// Pixels as R, G, B, A bytes, rows top-down without padding.
struct Picture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Smooth ramps in each channel with a checkerboard and thin lines over them: flat areas,
// gradients and sharp edges, with red and blue running in opposite directions.
Picture gradient_pattern(std::uint16_t width, std::uint16_t height);
// A photo-like picture: a smooth field with grain, every channel different.
Picture photo_noise(std::uint16_t width, std::uint16_t height, std::uint32_t seed);

// The quantisation of every tile, one byte per two bands as the message carries them (LL3 in
// the low half of the first byte): xrdp's default table and a coarse one.
inline constexpr std::uint8_t kQuantFine[5] = {0x66, 0x66, 0x77, 0x88, 0x98};
inline constexpr std::uint8_t kQuantCoarse[5] = {0xBB, 0xBB, 0xCC, 0xDD, 0xED};

// One whole RemoteFX message (the encoder's header blocks, then one frame whose region is the
// whole picture and whose tiles cover it). The error names the missing package when the
// encoder was not found at build time.
std::expected<std::vector<std::uint8_t>, std::string> encode(
    const Picture& picture, Entropy entropy, const std::uint8_t (&quant)[5] = kQuantFine);

// The pictures every decoder is measured on, with the PSNR each must reach. Thresholds are
// the measured values (the same for RLGR1 and RLGR3 and for every decoder here: gradient 40.5
// dB, noise 34.2 dB, noise under the coarse quant 24.9 dB) less about 3 dB; red and blue
// exchanged measure 5.9 to 10.9 dB.
struct Case {
    const char* picture;  // "gradient" or "noise"
    std::uint16_t width, height;
    Entropy entropy;
    bool coarse = false;
    double min_db = 0;
};
std::vector<Case> psnr_cases();
Picture picture_of(const Case& c);
std::expected<std::vector<std::uint8_t>, std::string> encode(const Case& c, const Picture& p);
std::string label(const Case& c);

// PSNR in dB over the R, G and B bytes of two RGBA pictures of the same size (infinity when
// equal); `swap_red_blue` reads `decoded` with red and blue exchanged.
double psnr(const Picture& source, const std::uint8_t* decoded, std::size_t decoded_stride,
            bool swap_red_blue = false);

}  // namespace tolvarin::testing::rfx_encoder
