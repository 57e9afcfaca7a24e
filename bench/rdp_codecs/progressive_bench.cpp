// Progressive RemoteFX over a 1080p frame on the calling thread (as the session's task runs
// it): a simple pass, a coarse first pass and the upgrade pass that refines it, beside the
// classic RemoteFX tile decode of the same xrdp-encoded tiles on one thread.
#include <benchmark/benchmark.h>

#include "../../patch/tessel-graphics/tests/support/progressive_upgrade.hpp"
#include "rdp/egfx/codecs.hpp"
#include "tessel/graphics/progressive.hpp"

namespace {

using namespace tessel::testing;
namespace progressive = tessel::graphics::progressive;

constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 1080;
constexpr int kQuant = 6;

struct Frame {
    std::vector<EncodedTile> tiles;
    ByteVec simple, first, upgrade;
};

ByteVec stream_of(std::vector<ByteVec> tiles, std::vector<QualityRecord> quality = {}) {
    RegionFields region{.rects = {{0, 0, kWidth, kHeight}},
                        .quants = {uniform_quant(kQuant)},
                        .quality = std::move(quality),
                        .tiles = std::move(tiles)};
    return concat({sync_block(), context_block(0), frame_begin_block(), region_block(region),
                   frame_end_block()});
}

const Frame& frame() {
    static const Frame f = [] {
        Frame out;
        out.tiles = encode_tiles(test_picture(kWidth, kHeight), kQuant);
        std::vector<ByteVec> simple, first, upgrade;
        for (const auto& t : out.tiles) {
            TileFields s{.x = t.x_idx, .y = t.y_idx};
            s.data = {t.y, t.cb, t.cr};
            simple.push_back(tile_simple(s));
            const Split split = split_tile(t);
            TileFields c{.x = t.x_idx, .y = t.y_idx, .quality = 0};
            c.data = split.first;
            first.push_back(tile_first(c));
            upgrade.push_back(
                tile_upgrade({.x = t.x_idx, .y = t.y_idx, .quality = 255}, split.upgrade));
        }
        out.simple = stream_of(std::move(simple));
        out.first =
            stream_of(std::move(first),
                      {QualityRecord{0, uniform_quant(2), uniform_quant(2), uniform_quant(2)}});
        out.upgrade = stream_of(std::move(upgrade));
        return out;
    }();
    return f;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tiles"] = static_cast<double>(frame().tiles.size());
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_ProgressiveSimplePass1080p(benchmark::State& state) {
    const auto& f = frame();
    progressive::ProgressiveDecoder decoder{progressive::DebugSwitches{}};
    for (auto _ : state) {
        auto out = decoder.decode_bitmap(1, kWidth, kHeight, f.simple);
        if (!out || out->decoded_tiles.size() != f.tiles.size()) {
            state.SkipWithError("decode");
            break;
        }
        benchmark::DoNotOptimize(out);
        decoder.recycle(std::move(*out));
    }
    report(state, f.simple.size());
}
BENCHMARK(BM_ProgressiveSimplePass1080p)->Unit(benchmark::kMillisecond);

void BM_ProgressiveFirstPass1080p(benchmark::State& state) {
    const auto& f = frame();
    progressive::ProgressiveDecoder decoder{progressive::DebugSwitches{}};
    for (auto _ : state) {
        auto out = decoder.decode_bitmap(1, kWidth, kHeight, f.first);
        if (!out || out->decoded_tiles.size() != f.tiles.size()) {
            state.SkipWithError("decode");
            break;
        }
        benchmark::DoNotOptimize(out);
        decoder.recycle(std::move(*out));
    }
    report(state, f.first.size());
}
BENCHMARK(BM_ProgressiveFirstPass1080p)->Unit(benchmark::kMillisecond);

// Each iteration refines a fresh coarse pass (made outside the timing): two bits a value.
void BM_ProgressiveUpgradePass1080p(benchmark::State& state) {
    const auto& f = frame();
    progressive::ProgressiveDecoder decoder{progressive::DebugSwitches{}};
    for (auto _ : state) {
        state.PauseTiming();
        auto first = decoder.decode_bitmap(1, kWidth, kHeight, f.first);
        if (!first) {
            state.SkipWithError("first");
            break;
        }
        decoder.recycle(std::move(*first));
        state.ResumeTiming();
        auto out = decoder.decode_bitmap(1, kWidth, kHeight, f.upgrade);
        if (!out || out->decoded_tiles.size() != f.tiles.size()) {
            state.SkipWithError("upgrade");
            break;
        }
        benchmark::DoNotOptimize(out);
        decoder.recycle(std::move(*out));
    }
    report(state, f.upgrade.size());
}
BENCHMARK(BM_ProgressiveUpgradePass1080p)->Unit(benchmark::kMillisecond);

// The peer: the classic tile path of the renderer on the same tiles, one thread.
void BM_ClassicRfxSameTiles1080p(benchmark::State& state) {
    const auto& f = frame();
    std::vector<tessel::pdu::codecs::rfx::Tile> tiles;
    for (const auto& t : f.tiles) tiles.push_back({0, 0, 0, t.x_idx, t.y_idx, t.y, t.cb, t.cr});
    std::vector<tessel::pdu::codecs::rfx::Quant> quants(1);
    quants[0].values.fill(kQuant);
    const tolvarin::rdp::egfx::Rect dest{0, 0, kWidth, kHeight};
    const std::vector<tolvarin::rdp::egfx::Rect> rects{dest};
    for (auto _ : state) {
        for (const auto& t : tiles) {
            auto pieces =
                tolvarin::rdp::egfx::remotefx_classic::decode_tile(t, quants, 1, rects, dest);
            for (auto& p : pieces) tolvarin::rdp::pixel_pool::release_small(std::move(p.pixels));
        }
    }
    report(state, 0);
}
BENCHMARK(BM_ClassicRfxSameTiles1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
