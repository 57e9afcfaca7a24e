// The graphics pipeline's own work, on one core:
//   - ZGFX decompression (MB/s and the time for a 1080p frame's worth, 8,294,400 bytes);
//   - ClearCodec on a 1920 × 1080 text-like bitmap (residual background, bands of glyph-like
//     V-bars, RLEX regions);
//   - encode_tile_batch for one full 1080p frame and for 510 tiles of 64 × 64, beside
//     libprotobuf's generated serializer for the same message;
//   - flush_frame against the number of dirty rectangles, and the allocations of a steady-state
//     frame (a counting allocator).
//   bench_rdp_egfx [benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>

#include "rdp/egfx/handler.hpp"
#include "rdp/tile_batch.hpp"
#include "tessel/graphics/clearcodec.hpp"
#include "tessel/graphics/zgfx.hpp"
#include "tile_batch.pb.h"

// Every operator new of the process, counted by alloc_counter.cpp.
extern std::atomic<std::uint64_t> g_allocations;

namespace {

using Vec = std::vector<std::uint8_t>;
using namespace tolvarin::rdp;
constexpr std::size_t FRAME_BYTES = 1920 * 1080 * 4;

class BitWriter {
  public:
    void put(std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
        }
    }
    Vec finish() {
        Vec out = bytes_;
        out.push_back(static_cast<std::uint8_t>((8 - bits_ % 8) % 8));
        return out;
    }

  private:
    Vec bytes_;
    std::size_t bits_ = 0;
};

// Screen-like segments: runs of literals and short-distance matches, about 65,000 bytes out.
std::vector<Vec> zgfx_messages(std::size_t total) {
    std::mt19937 rng(1);
    std::vector<Vec> out;
    std::size_t produced = 0;
    while (produced < total) {
        BitWriter w;
        std::size_t seg = 0;
        while (seg < 64'000) {
            if (rng() % 3 == 0) {
                w.put(0, 1);
                w.put(rng() & 0xFF, 8);
                ++seg;
            } else {
                w.put(18, 5);  // distance 32 + 7 bits
                w.put(rng() % 128, 7);
                w.put(0b11110, 5);  // length 32 + 5 bits
                w.put(rng() % 32, 5);
                seg += 32 + 16;  // about
            }
        }
        Vec msg = {0xE0, 0x24};
        const Vec bits = w.finish();
        msg.insert(msg.end(), bits.begin(), bits.end());
        out.push_back(std::move(msg));
        produced += seg;
    }
    return out;
}

void BM_ZgfxDecompress(benchmark::State& state) {
    tessel::graphics::zgfx::Decompressor d;
    const auto messages = zgfx_messages(FRAME_BYTES);
    Vec out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& m : messages) {
            out.clear();
            auto n = d.decompress(m, out);
            if (!n) state.SkipWithError("decompress failed");
            bytes += out.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["frame_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ZgfxDecompress)->Unit(benchmark::kMillisecond);

// A session of FreeRDP's shadow server as it sent it (tests/fixtures/egfx_shadow: records of a
// little-endian u16 length and the channel message), decompressed from a fresh history each
// pass, as a client does.
std::vector<Vec> recorded_messages(const char* name) {
    std::ifstream bin(std::filesystem::path(TOLVARIN_SOURCE_DIR) / "tests" / "fixtures" /
                          "egfx_shadow" / (std::string(name) + ".bin"),
                      std::ios::binary);
    const Vec all((std::istreambuf_iterator<char>(bin)), {});
    std::vector<Vec> out;
    for (std::size_t at = 0; at + 2 <= all.size();) {
        const std::size_t n = all[at] | std::size_t{all[at + 1]} << 8;
        at += 2;
        if (at + n > all.size()) break;
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                         all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

void BM_ZgfxRecordedShadowSession(benchmark::State& state) {
    const auto messages = recorded_messages(state.range(0) ? "avc444v2" : "avc420");
    if (messages.empty()) {
        state.SkipWithError("recording missing");
        return;
    }
    Vec out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto d = std::make_unique<tessel::graphics::zgfx::Decompressor>();
        state.ResumeTiming();
        for (const auto& m : messages) {
            out.clear();
            if (!d->decompress(m, out)) state.SkipWithError("decompress failed");
            bytes += out.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double per_pass = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["out_bytes"] = per_pass;
    // Seconds for a 1080p frame's worth of output.
    state.counters["s_per_1080p_frame"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(FRAME_BYTES),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(state.range(0) ? "avc444v2" : "avc420");
}
BENCHMARK(BM_ZgfxRecordedShadowSession)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1920 × 1080 in ClearCodec: a background residual, then bands 16 rows high of glyph-like
// columns (short V-bar misses, then hits on what they stored), and an RLEX region per band.
Vec clearcodec_frame() {
    auto put16 = [](Vec& v, std::uint16_t x) {
        v.push_back(static_cast<std::uint8_t>(x));
        v.push_back(static_cast<std::uint8_t>(x >> 8));
    };
    auto put32 = [&](Vec& v, std::uint32_t x) {
        put16(v, static_cast<std::uint16_t>(x));
        put16(v, static_cast<std::uint16_t>(x >> 16));
    };
    Vec residual = {0xF0, 0xF0, 0xF0, 0xFF, 0xFF, 0xFF};
    put32(residual, 1920 * 1080);
    Vec bands;
    for (std::uint16_t y = 0; y + 16 <= 1080; y += 16) {
        for (auto f :
             {std::uint16_t{0}, std::uint16_t{1919}, y, static_cast<std::uint16_t>(y + 15)})
            put16(bands, f);
        bands.insert(bands.end(), {0xF0, 0xF0, 0xF0});
        for (std::uint16_t x = 0; x < 1920; ++x) {
            if (x % 8 < 2) {
                put16(bands, static_cast<std::uint16_t>(3 | (8 << 8)));  // y_on 3, 8 pixels
                for (int i = 0; i < 8; ++i) bands.insert(bands.end(), {0x20, 0x20, 0x20});
            } else {
                put16(bands, static_cast<std::uint16_t>(0x8000 | (x % 64)));
            }
        }
    }
    Vec subcodecs;
    for (std::uint16_t y = 0; y + 16 <= 1080; y += 64) {
        const Vec rlex = {
            4,    0,    0,    0,    0x40, 0x40, 0x40,
            0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(3 | (3 << 2)),
            0xFF, 0xF0, 0x0F};
        for (auto f : {std::uint16_t{1600}, y, std::uint16_t{300}, std::uint16_t{16}})
            put16(subcodecs, f);
        put32(subcodecs, static_cast<std::uint32_t>(rlex.size()));
        subcodecs.push_back(2);
        subcodecs.insert(subcodecs.end(), rlex.begin(), rlex.end());
    }
    Vec msg = {0x00, 0x00};
    put32(msg, static_cast<std::uint32_t>(residual.size()));
    put32(msg, static_cast<std::uint32_t>(bands.size()));
    put32(msg, static_cast<std::uint32_t>(subcodecs.size()));
    for (const Vec* b : {&residual, &bands, &subcodecs})
        msg.insert(msg.end(), b->begin(), b->end());
    return msg;
}

void BM_ClearCodec1080pText(benchmark::State& state) {
    tessel::graphics::clearcodec::ClearCodecDecoder d;
    const Vec msg = clearcodec_frame();
    for (auto _ : state) {
        auto r = d.decode(msg, 1920, 1080);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES));
}
BENCHMARK(BM_ClearCodec1080pText)->Unit(benchmark::kMillisecond);

std::vector<Tile> tiles_of(bool full) {
    std::vector<Tile> tiles;
    if (full) {
        tiles.push_back({Vec(FRAME_BYTES, 7), 0, 0, 1920, 1080});
        return tiles;
    }
    for (std::uint32_t i = 0; i < 510; ++i)
        tiles.push_back({Vec(64 * 64 * 4, 7), (i % 30) * 64, (i / 30) * 64, 64, 64});
    return tiles;
}

void BM_EncodeTileBatch(benchmark::State& state) {
    const auto tiles = tiles_of(state.range(0) == 1);
    Vec out;
    for (auto _ : state) {
        out.clear();
        auto r = TileBatch::encode_tiles(tiles, out);
        benchmark::DoNotOptimize(out.data());
        if (!r) state.SkipWithError("encode failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.SetLabel(state.range(0) == 1 ? "one 1080p tile" : "510 tiles of 64x64");
}
BENCHMARK(BM_EncodeTileBatch)->Arg(1)->Arg(510)->Unit(benchmark::kMicrosecond);

void BM_LibprotobufTileBatch(benchmark::State& state) {
    const auto tiles = tiles_of(state.range(0) == 1);
    tolvarin::test::TileBatch msg;
    for (const auto& t : tiles) {
        auto* p = msg.add_tiles();
        p->set_x(t.x);
        p->set_y(t.y);
        p->set_width(t.width);
        p->set_height(t.height);
        p->set_pixels(t.pixels.data(), t.pixels.size());
    }
    Vec out(msg.ByteSizeLong());
    for (auto _ : state) {
        const bool ok = msg.SerializeToArray(out.data(), static_cast<int>(msg.ByteSizeLong()));
        benchmark::DoNotOptimize(out.data());
        if (!ok) state.SkipWithError("serialize failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.SetLabel(state.range(0) == 1 ? "one 1080p tile" : "510 tiles of 64x64");
}
BENCHMARK(BM_LibprotobufTileBatch)->Arg(1)->Arg(510)->Unit(benchmark::kMicrosecond);

// flush_frame of a mapped 1920 × 1080 surface with n dirty rectangles, each batch encoded and
// its buffers and the sent frame returned, as the session does; allocations counted per frame.
void BM_FlushFrame(benchmark::State& state) {
    auto parts = egfx::EgfxRenderer::create("bench", [] { return std::chrono::nanoseconds{0}; });
    auto& r = static_cast<egfx::EgfxRenderer&>(parts.client->handler());
    r.on_create_surface({0, 0, 1, 1920, 1080, tessel::egfx::pdu::PixelFormat::XRgb, false});
    r.on_map_surface_to_output(1, 0, 0);
    const auto n = static_cast<std::uint16_t>(state.range(0));
    BufferList small{SESSION_SMALL_MAX};
    Vec scratch;
    std::uint64_t seq = 0;
    std::uint64_t allocations = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        tessel::egfx::pdu::SolidFillPdu fill{1, {1, 2, 3, 0}, {}};
        for (std::uint16_t i = 0; i < n; ++i) {
            const auto x = static_cast<std::uint16_t>((i % 30) * 64);
            const auto y = static_cast<std::uint16_t>((i / 30 % 16) * 64);
            fill.rectangles.push_back(
                {x, y, static_cast<std::uint16_t>(x + 64), static_cast<std::uint16_t>(y + 64)});
        }
        r.on_solid_fill(fill);
        const std::uint64_t before = g_allocations.load();
        r.flush_frame();
        auto batch = parts.tiles.try_recv();
        if (batch) {
            auto frame = encode_tile_batch(std::move(batch->tiles), small, scratch, ++seq);
            benchmark::DoNotOptimize(frame);
            if (frame) recycle_frame(std::move(*frame));
        }
        allocations += g_allocations.load() - before;
        ++frames;
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(frames);
}
BENCHMARK(BM_FlushFrame)->Arg(1)->Arg(5)->Arg(16)->Arg(64)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
