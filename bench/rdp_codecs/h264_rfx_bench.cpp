// 1080p H.264 and classic RemoteFX: our AVC420 path beside OpenH264's DecodeFrameNoDelay alone
// and FFmpeg's H.264 decoder on the same access units, the BT.601 conversion's variants beside
// libyuv's J420ToABGR (the same full-range BT.601 family, RGBA bytes in memory), and 510
// RemoteFX tiles on one thread and on 4 and 8 threads of the pool.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <tbb/task_arena.h>
#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <random>

#include "../../patch/tessel-egfx/tests/h264_streams.hpp"
#include "rdp/egfx/codecs.hpp"
#include "rdp/parallel.hpp"
#include "tessel/egfx/decode.hpp"

namespace {

using namespace tessel::egfx;
using Vec = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1088;
constexpr int kFrames = 8;

const std::vector<Vec>& access_units() {
    static const std::vector<Vec> units = [] {
        std::vector<test::Picture> pictures;
        for (int i = 0; i < kFrames; ++i)
            pictures.push_back(test::Picture::pattern(kWidth, kHeight, i * 16));
        return test::encode_openh264(pictures);
    }();
    return units;
}

void BM_OpenH264Alone(benchmark::State& state) {
    const auto& units = access_units();
    ISVCDecoder* d = nullptr;
    WelsCreateDecoder(&d);
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    d->Initialize(&param);
    std::size_t i = 0;
    for (auto _ : state) {
        unsigned char* planes[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        d->DecodeFrameNoDelay(units[i].data(), static_cast<int>(units[i].size()), planes, &info);
        benchmark::DoNotOptimize(planes[0]);
        i = (i + 1) % units.size();
    }
    d->Uninitialize();
    WelsDestroyDecoder(d);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenH264Alone)->Unit(benchmark::kMillisecond);

// AVCC framing, OpenH264, the conversion and the copy of the 1080-line destination.
void BM_OurAvc420Path(benchmark::State& state) {
    std::vector<Vec> avcc;
    for (const auto& u : access_units()) avcc.push_back(test::to_avcc(u));
    auto decoder = decode::new_decoder();
    Vec region(std::size_t{kWidth} * 1080 * 4);
    std::size_t i = 0;
    for (auto _ : state) {
        auto frame = (*decoder)->decode(avcc[i]);
        if (frame) std::memcpy(region.data(), frame->data.data(), region.size());
        benchmark::DoNotOptimize(region.data());
        i = (i + 1) % avcc.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurAvc420Path)->Unit(benchmark::kMillisecond);

// FFmpeg's decoder on one thread, as OpenH264 runs here, with the same Annex-B units.
void BM_FfmpegH264(benchmark::State& state) {
    const auto& units = access_units();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) {
        state.SkipWithError("FFmpeg has no H.264 decoder");
        return;
    }
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        state.SkipWithError("avcodec_open2 failed");
        return;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t i = 0;
    std::int64_t pictures = 0;
    for (auto _ : state) {
        packet->data = const_cast<std::uint8_t*>(units[i].data());
        packet->size = static_cast<int>(units[i].size());
        if (avcodec_send_packet(context, packet) == 0) {
            while (avcodec_receive_frame(context, frame) == 0) {
                benchmark::DoNotOptimize(frame->data[0]);
                ++pictures;
            }
        }
        i = (i + 1) % units.size();
    }
    state.counters["pictures"] = static_cast<double>(pictures);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FfmpegH264)->Unit(benchmark::kMillisecond);

void BM_LibyuvJ420ToAbgr(benchmark::State& state) {
    const auto picture = test::Picture::pattern(kWidth, kHeight);
    Vec out(std::size_t{kWidth} * kHeight * 4);
    for (auto _ : state) {
        libyuv::J420ToABGR(picture.y.data(), kWidth, picture.u.data(), kWidth / 2, picture.v.data(),
                           kWidth / 2, out.data(), kWidth * 4, kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibyuvJ420ToAbgr)->Unit(benchmark::kMillisecond);

void BM_Bt601Conversion(benchmark::State& state) {
    const auto picture = test::Picture::pattern(kWidth, kHeight);
    Vec out(std::size_t{kWidth} * kHeight * 4);
    const auto level = state.range(0) ? SimdLevel::Avx2 : SimdLevel::Scalar;
    for (auto _ : state) {
        decode::yuv420_to_rgba_with(
            level, {picture.y, picture.u, picture.v, kWidth, kWidth / 2, kWidth, kHeight}, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "avx2" : "scalar");
}
BENCHMARK(BM_Bt601Conversion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 510 tiles (30 × 17, 1080p) with noisy component streams, as a busy desktop frame.
struct RfxFrame {
    std::vector<Vec> data;
    std::vector<tessel::pdu::codecs::rfx::Tile> tiles;
    std::vector<tessel::pdu::codecs::rfx::Quant> quants{1};
};
const RfxFrame& rfx_frame() {
    static const RfxFrame frame = [] {
        RfxFrame f;
        f.quants[0].values = {6, 6, 6, 6, 7, 7, 8, 8, 8, 9};
        std::mt19937 rng(1);
        f.data.resize(510 * 3);
        for (auto& d : f.data) {
            d.resize(600);
            for (auto& b : d) b = static_cast<std::uint8_t>(rng() & rng());
        }
        for (std::uint16_t i = 0; i < 510; ++i) {
            tessel::pdu::codecs::rfx::Tile t;
            t.x_idx = i % 30;
            t.y_idx = i / 30;
            t.y_data = f.data[i * 3];
            t.cb_data = f.data[i * 3 + 1];
            t.cr_data = f.data[i * 3 + 2];
            f.tiles.push_back(t);
        }
        return f;
    }();
    return frame;
}

void BM_ClassicRfx510Tiles(benchmark::State& state) {
    const auto& f = rfx_frame();
    const tolvarin::rdp::egfx::Rect dest{0, 0, 1920, 1080};
    const std::vector<tolvarin::rdp::egfx::Rect> rects{dest};
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        arena.execute([&] {
            auto pieces = tolvarin::rdp::parallel::map_in_order<
                std::vector<tolvarin::rdp::egfx::DecodedPiece>>(f.tiles.size(), [&](std::size_t i) {
                return tolvarin::rdp::egfx::remotefx_classic::decode_tile(f.tiles[i], f.quants, 1,
                                                                          rects, dest);
            });
            for (auto& list : pieces)
                for (auto& p : list) tolvarin::rdp::pixel_pool::release_small(std::move(p.pixels));
        });
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(state.range(0)) + " threads");
}
BENCHMARK(BM_ClassicRfx510Tiles)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
