// Test streams for the H.264 tests: pictures with known content, coded by OpenH264's own
// encoder (in-process) or by the x264 program, and the framings the pipeline carries them in.
#pragma once

#include <wels/codec_api.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessel/egfx/decode.hpp"

namespace tessel::egfx::test {

using Vec = std::vector<std::uint8_t>;

// A 4:2:0 picture with planes packed (strides width and width / 2).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Vec y, u, v;

    // Smooth gradients with a few sharp blocks: an encoder keeps it close at high quality.
    static Picture pattern(std::uint32_t w, std::uint32_t h, int phase = 0) {
        Picture p{w, h, Vec(std::size_t{w} * h), Vec(std::size_t{w / 2} * (h / 2)),
                  Vec(std::size_t{w / 2} * (h / 2))};
        for (std::uint32_t r = 0; r < h; ++r)
            for (std::uint32_t c = 0; c < w; ++c) {
                int value = static_cast<int>((c * 200) / w + (r * 40) / h) + 16;
                if (((c + phase) / 64 + r / 64) % 5 == 0) value = 230;
                p.y[std::size_t{r} * w + c] = static_cast<std::uint8_t>(value);
            }
        for (std::uint32_t r = 0; r < h / 2; ++r)
            for (std::uint32_t c = 0; c < w / 2; ++c) {
                p.u[std::size_t{r} * (w / 2) + c] =
                    static_cast<std::uint8_t>(64 + (c * 128) / (w / 2));
                p.v[std::size_t{r} * (w / 2) + c] =
                    static_cast<std::uint8_t>(192 - (r * 128) / (h / 2));
            }
        return p;
    }

    // The RGBA the decoder's conversion gives for these exact samples.
    [[nodiscard]] Vec rgba() const {
        Vec out(std::size_t{width} * height * 4, 0);
        decode::yuv420_to_rgba_with(SimdLevel::Scalar, {y, u, v, width, width / 2, width, height},
                                    out);
        return out;
    }
};

// Peak signal-to-noise ratio over the colour channels (alpha ignored), in dB.
inline double psnr(const Vec& a, const Vec& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    if (n == 0 || sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Codes each picture as one access unit (Annex B) with OpenH264's encoder; the first is an IDR.
inline std::vector<Vec> encode_openh264(const std::vector<Picture>& pictures) {
    std::vector<Vec> units;
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) {
        ADD_FAILURE() << "WelsCreateSVCEncoder failed";
        return units;
    }
    SEncParamExt param;
    enc->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = static_cast<int>(pictures.front().width);
    param.iPicHeight = static_cast<int>(pictures.front().height);
    param.fMaxFrameRate = 30;
    param.iRCMode = RC_OFF_MODE;
    param.iMinQp = 12;
    param.iMaxQp = 12;
    param.iTargetBitrate = 50'000'000;
    param.iSpatialLayerNum = 1;
    param.sSpatialLayers[0].iVideoWidth = param.iPicWidth;
    param.sSpatialLayers[0].iVideoHeight = param.iPicHeight;
    param.sSpatialLayers[0].fFrameRate = 30;
    param.sSpatialLayers[0].iSpatialBitrate = param.iTargetBitrate;
    param.sSpatialLayers[0].iDLayerQp = 12;
    param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    param.iMultipleThreadIdc = 1;
    if (enc->InitializeExt(&param) != 0) {
        ADD_FAILURE() << "OpenH264 encoder InitializeExt failed";
        WelsDestroySVCEncoder(enc);
        return units;
    }
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    for (const auto& p : pictures) {
        SSourcePicture src;
        std::memset(&src, 0, sizeof src);
        src.iPicWidth = static_cast<int>(p.width);
        src.iPicHeight = static_cast<int>(p.height);
        src.iColorFormat = videoFormatI420;
        src.iStride[0] = static_cast<int>(p.width);
        src.iStride[1] = src.iStride[2] = static_cast<int>(p.width / 2);
        src.pData[0] = const_cast<unsigned char*>(p.y.data());
        src.pData[1] = const_cast<unsigned char*>(p.u.data());
        src.pData[2] = const_cast<unsigned char*>(p.v.data());
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        if (enc->EncodeFrame(&src, &info) != cmResultSuccess) {
            ADD_FAILURE() << "OpenH264 EncodeFrame failed";
            break;
        }
        Vec unit;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            std::size_t size = 0;
            for (int n = 0; n < layer.iNalCount; ++n)
                size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        units.push_back(std::move(unit));
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return units;
}

// Codes one picture with the x264 program (Debian package x264) into one Annex-B access unit.
inline Vec encode_x264(const Picture& p) {
    if (std::system("command -v x264 >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "x264 is not installed (Debian package x264)";
        return {};
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tessel-x264-" + std::to_string(::getpid()) + "-" + std::to_string(p.width));
    std::filesystem::create_directories(dir);
    {
        std::ofstream raw(dir / "in.yuv", std::ios::binary);
        for (const Vec* plane : {&p.y, &p.u, &p.v})
            raw.write(reinterpret_cast<const char*>(plane->data()),
                      static_cast<std::streamsize>(plane->size()));
    }
    const std::string cmd =
        "x264 --quiet --no-progress --preset ultrafast --tune zerolatency --qp 10 "
        "--frames 1 --input-csp i420 --input-res " +
        std::to_string(p.width) + "x" + std::to_string(p.height) + " -o " +
        (dir / "out.264").string() + " " + (dir / "in.yuv").string() + " >/dev/null 2>&1";
    Vec out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(dir / "out.264", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        ADD_FAILURE() << "x264 failed: " << cmd;
    }
    std::filesystem::remove_all(dir);
    return out;
}

// Annex B to AVCC: each unit behind its 4-byte big-endian length.
inline Vec to_avcc(const Vec& annex_b) {
    std::vector<std::pair<std::size_t, std::size_t>> units;  // start, end of each payload
    std::size_t i = 0;
    std::size_t start = std::string::npos;
    while (i + 3 <= annex_b.size()) {
        if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                while (end > start && annex_b[end - 1] == 0) --end;
                units.emplace_back(start, end);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos) units.emplace_back(start, annex_b.size());
    Vec out;
    for (const auto& [s, e] : units) {
        const auto n = static_cast<std::uint32_t>(e - s);
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
        out.insert(out.end(), annex_b.begin() + static_cast<std::ptrdiff_t>(s),
                   annex_b.begin() + static_cast<std::ptrdiff_t>(e));
    }
    return out;
}

}  // namespace tessel::egfx::test
