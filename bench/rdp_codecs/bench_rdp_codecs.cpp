// 1080p frames (510 tiles of 64 × 64, 1,920 × 1,088) through the session's decoders: interleaved
// RLE (16, 24 bpp) and planar into the framebuffer, RemoteFX surface bits (RLGR1, RLGR3) with
// colour conversion measured apart, and the three bulk decompressors on 8,294,400 output
// bytes (one frame of 32-bit pixels). Content is generated: mixed runs and noise.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tessel/bulk/bulk.hpp"
#include "tessel/graphics/planar.hpp"
#include "tessel/graphics/rle.hpp"
#include "tessel/session/image.hpp"
#include "tessel/session/rfx.hpp"

#ifdef TOLVARIN_BENCH_SESSION_DECODER
#include <optional>

#include "rdp/decoder/decoder.hpp"
#endif

namespace {

using namespace tessel;
using Buf = std::vector<std::uint8_t>;

constexpr int TILES_X = 30, TILES_Y = 17, TILES = TILES_X * TILES_Y;  // 510
constexpr std::size_t FRAME_BYTES = 1920u * 1080u * 4u;

Buf noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng{seed};
    Buf b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

void put16(Buf& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Buf& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// A 64 × 64 tile: alternating colour runs and colour images of 16 pixels.
Buf rle_tile(std::size_t bpp_bytes, std::uint32_t seed) {
    const Buf px = noise(4096 * bpp_bytes, seed);
    Buf s;
    for (std::size_t p = 0; p < 4096; p += 32) {
        s.push_back(0x60 | 16);  // colour run of 16
        s.insert(s.end(), px.begin() + static_cast<std::ptrdiff_t>(p * bpp_bytes),
                 px.begin() + static_cast<std::ptrdiff_t>((p + 1) * bpp_bytes));
        s.push_back(0x80 | 16);  // colour image of 16
        s.insert(s.end(), px.begin() + static_cast<std::ptrdiff_t>((p + 16) * bpp_bytes),
                 px.begin() + static_cast<std::ptrdiff_t>((p + 32) * bpp_bytes));
    }
    return s;
}

void BM_RleToImage(benchmark::State& state) {
    const std::size_t bpp = static_cast<std::size_t>(state.range(0));
    const std::size_t bytes = (bpp + 7) / 8;
    std::vector<Buf> tiles;
    for (int i = 0; i < 16; ++i) tiles.push_back(rle_tile(bytes, static_cast<std::uint32_t>(i)));
    session::DecodedImage image{session::ImagePixelFormat::Rgba, 1920, 1088};
    Buf scratch;
    for (auto _ : state) {
        for (int t = 0; t < TILES; ++t) {
            scratch.clear();
            auto r = graphics::rle::decompress(tiles[static_cast<std::size_t>(t) % 16], scratch, 64,
                                               64, bpp);
            const auto x = static_cast<std::uint16_t>(t % TILES_X * 64),
                       y = static_cast<std::uint16_t>(t / TILES_X * 64);
            const session::InclusiveRectangle rect{x, y, static_cast<std::uint16_t>(x + 63),
                                                   static_cast<std::uint16_t>(y + 63)};
            auto w = bpp == 16 ? session::write_bitmap_16bpp(image, scratch, rect, 64)
                               : session::write_bitmap_24bpp(image, scratch, rect, 64);
            benchmark::DoNotOptimize(r);
            benchmark::DoNotOptimize(w);
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RleToImage)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);

// Planar, no alpha, RLE planes: per row four control bytes of 15 raw values and one of 4.
Buf planar_tile(std::uint32_t seed) {
    const Buf v = noise(3 * 4096, seed);
    Buf s{0x30};
    std::size_t k = 0;
    for (int plane = 0; plane < 3; ++plane) {
        for (int row = 0; row < 64; ++row) {
            for (int c = 0; c < 4; ++c) {
                s.push_back(0xF0);
                for (int i = 0; i < 15; ++i) s.push_back(v[k++]);
            }
            s.push_back(0x40);
            for (int i = 0; i < 4; ++i) s.push_back(v[k++]);
        }
    }
    return s;
}

void BM_PlanarToImage(benchmark::State& state) {
    std::vector<Buf> tiles;
    for (int i = 0; i < 16; ++i) tiles.push_back(planar_tile(static_cast<std::uint32_t>(i)));
    session::DecodedImage image{session::ImagePixelFormat::Rgba, 1920, 1088};
    graphics::BitmapStreamDecoder decoder;
    Buf scratch;
    for (auto _ : state) {
        for (int t = 0; t < TILES; ++t) {
            scratch.clear();
            auto r = decoder.decode(tiles[static_cast<std::size_t>(t) % 16], scratch, 64, 64);
            const auto x = static_cast<std::uint16_t>(t % TILES_X * 64),
                       y = static_cast<std::uint16_t>(t / TILES_X * 64);
            auto w = session::write_bitmap_rgb24(
                image, scratch,
                {x, y, static_cast<std::uint16_t>(x + 63), static_cast<std::uint16_t>(y + 63)}, 64);
            benchmark::DoNotOptimize(r);
            benchmark::DoNotOptimize(w);
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlanarToImage)->Unit(benchmark::kMillisecond);

#ifdef TOLVARIN_BENCH_SESSION_DECODER
// The same bitmaps as a session decodes fast-path bitmap updates off its task: each 64 x 64
// bitmap through the session decoder's conversion to RGBA tiles (RLE at 16 and 24 bpp, planar at
// 32 bpp), a full 1080p frame of them on one thread.
void BM_SessionDecoderBitmaps(benchmark::State& state) {
    const int bpp = static_cast<int>(state.range(0));
    std::vector<tolvarin::rdp::decoder::BitmapJob> jobs;
    for (int t = 0; t < TILES; ++t) {
        tolvarin::rdp::decoder::BitmapJob job;
        const auto seed = static_cast<std::uint32_t>(t % 16);
        job.data =
            bpp == 32 ? planar_tile(seed) : rle_tile(static_cast<std::size_t>(bpp / 8), seed);
        job.x = static_cast<std::uint16_t>(t % TILES_X * 64);
        job.y = static_cast<std::uint16_t>(t / TILES_X * 64);
        job.width = job.height = 64;
        job.right = static_cast<std::uint16_t>(job.x + 64);
        job.bottom = static_cast<std::uint16_t>(job.y + 64);
        job.bits_per_pixel = static_cast<std::uint16_t>(bpp);
        job.compressed = true;
        jobs.push_back(std::move(job));
    }
    std::vector<std::optional<tolvarin::rdp::PixelBuffer>> slots(jobs.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            auto tile = tolvarin::rdp::decoder::bitmap_to_rgba(jobs[i], slots[i]);
            if (!tile) {
                state.SkipWithError("bitmap conversion failed");
                return;
            }
            benchmark::DoNotOptimize(tile->pixels.data());
            // The pixels go back to the slot, as the session recycles them.
            slots[i] = std::move(tile->pixels);
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(bpp == 32 ? "planar" : "rle");
}
BENCHMARK(BM_SessionDecoderBitmaps)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);
#endif

// One RemoteFX message: headers, a frame of 510 tiles, each component about 1,500 bytes.
Buf rfx_message(std::uint16_t entropy) {
    const auto block = [](Buf& out, std::uint16_t type, bool cc, const Buf& body) {
        put16(out, type);
        put32(out, static_cast<std::uint32_t>(body.size() + 6 + (cc ? 2 : 0)));
        if (cc) out.push_back(1), out.push_back(type == 0xCCC3 ? 0xFF : 0);
        out.insert(out.end(), body.begin(), body.end());
    };
    Buf m, b;
    b.clear(), put32(b, 0xCACCACCA), put16(b, 0x100), block(m, 0xCCC0, false, b);
    b = {0}, put16(b, 64), put16(b, static_cast<std::uint16_t>(entropy << 9)),
    block(m, 0xCCC3, true, b);
    b = {1, 0}, put16(b, 1920), put16(b, 1088), block(m, 0xCCC2, false, b);
    b = {1, 1}, put16(b, 0x100), block(m, 0xCCC1, false, b);
    b.clear(), put32(b, 1), put16(b, 1), block(m, 0xCCC4, true, b);
    b = {1}, put16(b, 1), put16(b, 0), put16(b, 0), put16(b, 1920), put16(b, 1088),
    put16(b, 0xCAC1), put16(b, 1);
    block(m, 0xCCC6, true, b);
    Buf tiles;
    for (int t = 0; t < TILES; ++t) {
        Buf comp[3] = {noise(1500, static_cast<std::uint32_t>(3 * t)),
                       noise(600, static_cast<std::uint32_t>(3 * t + 1)),
                       noise(600, static_cast<std::uint32_t>(3 * t + 2))};
        // Mostly small values, as quantised coefficients are: long zero runs, short codes.
        for (auto& c : comp) {
            for (auto& v : c) v = static_cast<std::uint8_t>(v & (entropy == 1 ? 0x9B : 0x13));
        }
        Buf tile{0, 0, 0};
        put16(tile, static_cast<std::uint16_t>(t % TILES_X)),
            put16(tile, static_cast<std::uint16_t>(t / TILES_X));
        for (auto& c : comp) put16(tile, static_cast<std::uint16_t>(c.size()));
        for (auto& c : comp) tile.insert(tile.end(), c.begin(), c.end());
        block(tiles, 0xCAC3, false, tile);
    }
    b.clear(), put16(b, 0xCAC2), put16(b, 0), put16(b, static_cast<std::uint16_t>(entropy << 10));
    b.push_back(1), b.push_back(64), put16(b, TILES),
        put32(b, static_cast<std::uint32_t>(tiles.size()));
    b.insert(b.end(), {0x66, 0x66, 0x77, 0x88, 0x98});
    b.insert(b.end(), tiles.begin(), tiles.end());
    block(m, 0xCCC7, true, b);
    block(m, 0xCCC5, true, {});
    return m;
}

void BM_RfxFrame(benchmark::State& state) {
    const Buf msg = rfx_message(static_cast<std::uint16_t>(state.range(0)));
    session::rfx::DecodingContext ctx;
    session::DecodedImage image{session::ImagePixelFormat::Rgba, 1920, 1088};
    for (auto _ : state) {
        core::ReadCursor src{msg};
        auto r = ctx.decode(image, 0, 0, src);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RfxFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// The colour conversion of the same 510 tiles alone (its share of BM_RfxFrame).
void BM_RfxColourConversion(benchmark::State& state) {
    std::array<std::int16_t, 4096> y{}, cb{}, cr{};
    std::mt19937 rng{7};
    for (std::size_t i = 0; i < 4096; ++i) {
        y[i] = static_cast<std::int16_t>(rng() % 8192 - 4096);
        cb[i] = static_cast<std::int16_t>(rng() % 2048 - 1024);
        cr[i] = static_cast<std::int16_t>(rng() % 2048 - 1024);
    }
    std::array<std::uint8_t, 16384> out{};
    for (auto _ : state) {
        for (int t = 0; t < TILES; ++t) {
            session::rfx::ycbcr_to_rgba(y, cb, cr, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RfxColourConversion)->Unit(benchmark::kMillisecond);

// ---- bulk: packets whose output adds up to one 1080p frame of 32-bit pixels ----

struct Msb {
    Buf out;
    std::size_t n = 0;
    void put(std::uint32_t v, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if (n % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
            ++n;
        }
    }
};

// An MPPC 64K packet: 256 literals, then copies of 1,024 from 256 bytes back (about 48 KiB).
Buf mppc_packet(std::uint32_t seed) {
    Msb w;
    for (std::uint8_t v : noise(256, seed)) {
        if (v < 0x80)
            w.put(0, 1), w.put(v, 7);
        else
            w.put(0b10, 2), w.put(v & 0x7F, 7);
    }
    for (int i = 0; i < 47; ++i) {
        w.put(0b11110, 5), w.put(256 - 64, 8);               // copy offset 256
        w.put((1u << 9) - 1, 9), w.put(0, 1), w.put(0, 10);  // length 2^10 + 0
    }
    return w.out;
}

void BM_Mppc(benchmark::State& state) {
    auto d = bulk::BulkDecompressor::create(bulk::BulkCompressionType::Mppc64K);
    const Buf packet = mppc_packet(1);
    for (auto _ : state) {
        std::size_t produced = 0;
        while (produced < FRAME_BYTES) {
            auto r = d->decompress(packet, 0x01 | bulk::PACKET_COMPRESSED | bulk::PACKET_AT_FRONT);
            if (!r || r->empty()) {
                state.SkipWithError(r ? "empty" : r.error().to_string().c_str());
                return;
            }
            produced += r->size();
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mppc)->Unit(benchmark::kMillisecond);

// NCRUSH: literals and copies from the canonical codes.
Buf ncrush_packet(std::uint32_t seed) {
    const auto& lec = bulk::ncrush_tables::HUFF_LENGTH_LEC;
    const auto& lom = bulk::ncrush_tables::HUFF_LENGTH_LOM;
    const auto codes = [](const auto& lengths) {
        std::vector<std::uint32_t> c(lengths.size());
        std::uint32_t code = 0;
        for (unsigned len = 1; len <= 16; ++len, code <<= 1) {
            for (std::size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == len) c[s] = code++;
        }
        return c;
    };
    const auto lc = codes(lec), mc = codes(lom);
    Buf out;
    std::size_t n = 0;
    const auto bits = [&](std::uint32_t v, unsigned k, bool huffman) {
        for (unsigned i = 0; i < k; ++i) {
            const unsigned bit = huffman ? (v >> (k - 1 - i)) & 1u : (v >> i) & 1u;
            if (n % 8 == 0) out.push_back(0);
            if (bit) out.back() |= static_cast<std::uint8_t>(1u << (n % 8));
            ++n;
        }
    };
    for (std::uint8_t v : noise(512, seed)) bits(lc[v], lec[v], true);
    for (int i = 0; i < 100; ++i) {
        bits(lc[257 + 17], lec[257 + 17], true), bits(0, 7, false);  // base 385: offset 384
        bits(mc[28], lom[28], true), bits(400, 14, false);           // length 402
    }
    bits(lc[256], lec[256], true);
    while (out.size() < 4) out.push_back(0);
    return out;
}

void BM_Ncrush(benchmark::State& state) {
    auto d = bulk::BulkDecompressor::create(bulk::BulkCompressionType::Ncrush);
    const Buf packet = ncrush_packet(2);
    for (auto _ : state) {
        std::size_t produced = 0;
        while (produced < FRAME_BYTES) {
            auto r = d->decompress(packet, 0x02 | bulk::PACKET_COMPRESSED | bulk::PACKET_FLUSHED);
            if (!r || r->empty()) {
                state.SkipWithError(r ? "empty" : r.error().to_string().c_str());
                return;
            }
            produced += r->size();
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ncrush)->Unit(benchmark::kMillisecond);

// XCRUSH level 1: 64 matches of 700 bytes into the history and literals between them.
Buf xcrush_packet(std::uint32_t seed) {
    Buf p{0x01 | 0x04, 0x00};  // compressed, from the history's start
    const Buf lits = noise(64 * 16, seed);
    put16(p, 64);
    for (int i = 0; i < 64; ++i) {
        put16(p, 700);
        put16(p, static_cast<std::uint16_t>(i * 716 + 16));
        put32(p, static_cast<std::uint32_t>(i * 1000));
    }
    p.insert(p.end(), lits.begin(), lits.end());
    return p;
}

void BM_Xcrush(benchmark::State& state) {
    auto d = bulk::BulkDecompressor::create(bulk::BulkCompressionType::Xcrush);
    const Buf packet = xcrush_packet(3);
    const Buf seed = [] {
        Buf s{0x02, 0x00};
        const Buf n = noise(200'000, 4);
        s.insert(s.end(), n.begin(), n.end());
        return s;
    }();
    (void)d->decompress(seed, 0x03 | bulk::PACKET_FLUSHED);
    for (auto _ : state) {
        std::size_t produced = 0;
        while (produced < FRAME_BYTES) {
            auto r = d->decompress(packet, 0x03);
            if (!r || r->empty()) {
                state.SkipWithError(r ? "empty" : r.error().to_string().c_str());
                return;
            }
            produced += r->size();
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Xcrush)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
