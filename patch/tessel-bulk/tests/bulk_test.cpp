// Bulk decompression: hand-built MPPC, NCRUSH and XCRUSH packets, the history rules across
// packets and every bounds check that guards a copy.
#include "tessel/bulk/bulk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bit_writers.hpp"

namespace tessel::bulk {
namespace {

using testing::canonical_codes;
using testing::LsbWriter;
using testing::MsbWriter;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}
std::string text_of(Bytes b) {
    return {b.begin(), b.end()};
}

constexpr std::uint8_t kMppc8 = 0x00 | PACKET_COMPRESSED;
constexpr std::uint8_t kMppc64 = 0x01 | PACKET_COMPRESSED;

// ---- MPPC ----

TEST(Mppc, LiteralThenOverlappingCopyRepeatsThePattern) {
    // Literal 0x41, copy offset 1 (1111 + 6 bits), length 3 (a single 0).
    auto packet = MsbWriter{}.bits("0 1000001").bits("1111 000001").bits("0").bytes();
    MppcContext ctx{0};
    auto out = ctx.decompress(packet, kMppc8);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(text_of(*out), "AAAA");
    EXPECT_EQ(ctx.history_offset(), 4u);
}

TEST(Mppc, EveryOffsetAndLengthFormAtBothLevels) {
    struct Case {
        const char* name;
        int level;
        std::size_t copy_offset;
        std::size_t length;
    };
    const Case cases[] = {
        {"l0 short offset", 0, 3, 3},     {"l0 8-bit offset", 0, 64, 5},
        {"l0 13-bit offset", 0, 320, 8},  {"l0 longest length", 0, 1000, 4096 + 3000},
        {"l1 6-bit offset", 1, 63, 4},    {"l1 8-bit offset", 1, 300, 7},
        {"l1 11-bit offset", 1, 2000, 9}, {"l1 16-bit offset", 1, 2368 + 5000, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MppcContext ctx{c.level};
        // Prime the history with a known pattern through an uncompressed-literal packet.
        MsbWriter w;
        for (std::size_t i = 0; i < c.copy_offset; ++i) {
            const std::uint8_t b = static_cast<std::uint8_t>(i * 7 + 1);
            if (b < 0x80) {
                w.put(0, 1).put(b, 7);
            } else {
                w.put(0b10, 2).put(b & 0x7F, 7);
            }
        }
        // The copy offset.
        const std::size_t o = c.copy_offset;
        if (c.level == 1) {
            if (o < 64) {
                w.put(0b11111, 5).put(static_cast<std::uint32_t>(o), 6);
            } else if (o < 320) {
                w.put(0b11110, 5).put(static_cast<std::uint32_t>(o - 64), 8);
            } else if (o < 2368) {
                w.put(0b1110, 4).put(static_cast<std::uint32_t>(o - 320), 11);
            } else {
                w.put(0b110, 3).put(static_cast<std::uint32_t>(o - 2368), 16);
            }
        } else {
            if (o < 64) {
                w.put(0b1111, 4).put(static_cast<std::uint32_t>(o), 6);
            } else if (o < 320) {
                w.put(0b1110, 4).put(static_cast<std::uint32_t>(o - 64), 8);
            } else {
                w.put(0b110, 3).put(static_cast<std::uint32_t>(o - 320), 13);
            }
        }
        // The length of match.
        if (c.length == 3) {
            w.put(0, 1);
        } else {
            unsigned n = 1;
            while ((std::size_t{1} << (n + 2)) <= c.length) ++n;
            w.put((1u << n) - 1, n).put(0, 1);
            w.put(static_cast<std::uint32_t>(c.length - (std::size_t{1} << (n + 1))), n + 1);
        }
        auto out = ctx.decompress(w.bytes(), static_cast<std::uint8_t>(c.level | 0x20));
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), c.copy_offset + c.length);
        for (std::size_t i = 0; i < out->size(); ++i) {
            const std::uint8_t want = static_cast<std::uint8_t>((i % c.copy_offset) * 7 + 1);
            ASSERT_EQ((*out)[i], want) << "at " << i;
        }
    }
}

TEST(Mppc, FlushedWithoutCompressedZeroesTheHistoryAndReturnsThePayload) {
    MppcContext ctx{0};
    auto first = MsbWriter{}.bits("0 1000001").bits("1111 000001").bits("0").bytes();
    ASSERT_TRUE(ctx.decompress(first, kMppc8));
    const auto raw = bytes_of("raw bytes");
    auto out = ctx.decompress(raw, PACKET_FLUSHED);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data(), raw.data());
    EXPECT_EQ(ctx.history_offset(), 0u);
    EXPECT_EQ(ctx.history()[0], 0);
    EXPECT_EQ(ctx.history()[3], 0);
}

TEST(Mppc, AtFrontRewritesFromTheStartAndKeepsTheBytes) {
    MppcContext ctx{1};
    auto lit = MsbWriter{}.bits("0 1000010").bytes();  // 'B'
    ASSERT_TRUE(ctx.decompress(lit, kMppc64));
    ASSERT_TRUE(ctx.decompress(lit, kMppc64));
    EXPECT_EQ(ctx.history_offset(), 2u);
    auto out = ctx.decompress(MsbWriter{}.bits("0 1000011").bytes(), kMppc64 | PACKET_AT_FRONT);
    ASSERT_TRUE(out);
    EXPECT_EQ(text_of(*out), "C");
    EXPECT_EQ(ctx.history()[1], 'B');
}

TEST(Mppc, TwelveOnesInALengthAreRefusedAtLevelZeroOnly) {
    const auto packet = [](int level) {
        MsbWriter w;
        w.bits("0 1000001");
        w.bits(level == 0 ? "1111 000001" : "11111 000001");
        w.bits("111111111111 0").put(0, 13);  // 2^13 + 0
        return w.bytes();
    };
    MppcContext l0{0};
    auto bad = l0.decompress(packet(0), kMppc8);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid compressed data: invalid LengthOfMatch encoding");
    EXPECT_EQ(l0.history_offset(), 1u);  // what was written stays

    MppcContext l1{1};
    auto good = l1.decompress(packet(1), kMppc64);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->size(), 1u + 8192u);

    MppcContext l1b{1};
    auto worse = l1b.decompress(
        MsbWriter{}.bits("0 1000001").bits("11111 000001").bits("111111111111111 0").bytes(),
        kMppc64);
    ASSERT_FALSE(worse);
    EXPECT_EQ(worse.error().kind(), BulkError::Kind::InvalidCompressedData);
}

TEST(Mppc, MatchesAndLiteralsPastTheHistoryOverflow) {
    // Two literals, then a match of 8,191: it would end at 8,193 in an 8,192-byte history.
    MsbWriter w;
    w.bits("0 1000001 0 1000001").bits("1111 000001");
    w.bits("11111111111 0").put(8191 - 4096, 12);
    MppcContext ctx{0};
    auto out = ctx.decompress(w.bytes(), kMppc8);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), BulkError::history_buffer_overflow());
    EXPECT_EQ(out.error().to_string(), "history buffer overflow");

    // Exactly filling the history is fine; one more literal then overflows.
    MsbWriter fill;
    fill.bits("0 1000001").bits("1111 000001").bits("11111111111 0").put(8191 - 4096, 12);
    MppcContext full{0};
    auto filled = full.decompress(fill.bytes(), kMppc8);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(full.history_offset(), 8192u);
    auto more = full.decompress(MsbWriter{}.bits("0 1000001").bytes(), kMppc8);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind(), BulkError::Kind::HistoryBufferOverflow);
}

// ---- NCRUSH ----

class Ncrush : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = NcrushContext::create();
        ASSERT_TRUE(c) << c.error();
        ctx = std::move(*c);
    }
    LsbWriter& lec(LsbWriter& w, unsigned symbol) {
        return w.code(lec_codes[symbol], ncrush_tables::HUFF_LENGTH_LEC[symbol]);
    }
    LsbWriter& lom(LsbWriter& w, unsigned symbol) {
        return w.code(lom_codes[symbol], ncrush_tables::HUFF_LENGTH_LOM[symbol]);
    }
    LsbWriter& literals(LsbWriter& w, std::string_view s) {
        for (unsigned char c : s) lec(w, c);
        return w;
    }
    std::unique_ptr<NcrushContext> ctx;
    const std::array<std::uint32_t, 294> lec_codes =
        canonical_codes(ncrush_tables::HUFF_LENGTH_LEC);
    const std::array<std::uint32_t, 32> lom_codes = canonical_codes(ncrush_tables::HUFF_LENGTH_LOM);
    static constexpr std::uint8_t kFlags = 0x02 | PACKET_COMPRESSED;
};

std::uint32_t reversed(std::uint32_t code, unsigned n) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
    return r;
}

TEST_F(Ncrush, CodeTablesMatchThePublishedCodebookAndTheReverseIndexes) {
    // HuffCodeL of MS-RDPEGDI lists the codes bit-reversed, as they sit in the stream.
    const std::pair<unsigned, std::uint32_t> lom_book[] = {{0, 0x0001}, {1, 0x0000},  {3, 0x0009},
                                                           {9, 0x001b}, {21, 0x009f}, {31, 0x01ff}};
    for (auto [sym, code] : lom_book) {
        SCOPED_TRACE(sym);
        EXPECT_EQ(reversed(lom_codes[sym], ncrush_tables::HUFF_LENGTH_LOM[sym]), code);
    }
    const std::pair<std::size_t, unsigned> lengths[] = {{2, 0},    {9, 7},    {10, 8},   {11, 8},
                                                        {769, 27}, {770, 28}, {4095, 28}};
    for (auto [len, idx] : lengths) {
        SCOPED_TRACE(len);
        EXPECT_EQ(ctx->lom_index(len), idx);
    }
    const std::pair<std::uint32_t, unsigned> offsets[] = {{0, 0}, {3, 3}, {4, 4},
                                                          {5, 4}, {6, 5}, {65535, 31}};
    for (auto [off, idx] : offsets) {
        SCOPED_TRACE(off);
        EXPECT_EQ(ctx->copy_offset_index(off), idx);
    }
}

TEST_F(Ncrush, LiteralsCopiesAndTheOffsetCacheDecode) {
    // "abcabcabc": three literals, copy offset 3 (index 3: base 4, minus one), length 6,
    // then "x" and a cached copy of offset 3 with length 2.
    LsbWriter w;
    literals(w, "abc");
    lec(w, 257 + 3);
    lom(w, 4);  // LOMBase[4] = 6
    literals(w, "x");
    lec(w, 289);  // cache entry 0
    lom(w, 0);    // 2
    lec(w, 256);
    auto out = ctx->decompress(w.bytes(), kFlags);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(text_of(*out), "abcabcabcxbc");
    EXPECT_EQ(ctx->offset_cache()[0], 3u);
    EXPECT_EQ(ctx->history_offset(), 12u);

    // An uncompressed packet leaves the history alone; the next compressed one continues it
    // and reaches back with extra bits, overlapping its own output.
    ASSERT_TRUE(ctx->decompress(bytes_of("0123456789abcdef"), 0x02).has_value());
    LsbWriter w2;
    lec(w2, 257 + 6);  // base 9, 2 extra bits
    w2.put(2, 2);      // copy offset 10
    lom(w2, 8);        // base 10, 1 extra bit
    w2.put(1, 1);      // length 11
    lec(w2, 256);
    auto out2 = ctx->decompress(w2.bytes(), kFlags);
    ASSERT_TRUE(out2) << out2.error();
    EXPECT_EQ(text_of(*out2), "cabcabcxbcc");
}

TEST_F(Ncrush, MalformedStreamsFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string text;
    };
    LsbWriter no_eos;
    literals(no_eos, "abcd");
    LsbWriter cache4;
    literals(cache4, "a");
    lec(cache4, 293);
    LsbWriter lom30;
    literals(lom30, "ab");
    lec(lom30, 257);
    lom(lom30, 30);
    lec(lom30, 256);
    const Case cases[] = {
        {"short",
         {1, 2, 3},
         "invalid compressed data: NCRUSH: compressed input too short (< 4 bytes)"},
        {"no end of stream", no_eos.bytes(), "unexpected end of input"},
        {"cache index 4", cache4.bytes(5),
         "invalid compressed data: NCRUSH: offset cache index out of range"},
        {"lom 30", lom30.bytes(), "invalid compressed data: NCRUSH: LOM lookup out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = ctx->decompress(c.payload, kFlags | PACKET_FLUSHED);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.text);
    }
}

TEST_F(Ncrush, CopiesAndLiteralsNearTheHistoryEndOverflow) {
    LsbWriter copy;
    lec(copy, 257 + 1);  // copy offset 1
    lom(copy, 7);        // length 9
    lec(copy, 256);
    ctx->set_history_offset(65'530);
    auto out = ctx->decompress(copy.bytes(), kFlags);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), BulkError::history_buffer_overflow());

    LsbWriter lits;
    literals(lits, "ab");
    lec(lits, 256);
    ctx->set_history_offset(65'534);
    auto lit = ctx->decompress(lits.bytes(), kFlags);
    ASSERT_FALSE(lit);
    EXPECT_EQ(lit.error(), BulkError::history_buffer_overflow());
    EXPECT_EQ(ctx->history_offset(), 65'535u);  // the first literal stays
}

TEST_F(Ncrush, AtFrontMovesTheLast32KiBToTheStart) {
    auto h = ctx->history_mut();
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    const std::vector<std::uint8_t> before(h.begin(), h.end());

    ctx->set_history_offset(20'000);
    auto small = ctx->decompress(bytes_of("x"), 0x02 | PACKET_AT_FRONT);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().to_string(),
              "invalid compressed data: NCRUSH: history offset too small for AT_FRONT");

    ctx->set_history_offset(40'000);
    auto ok = ctx->decompress(bytes_of("x"), 0x02 | PACKET_AT_FRONT);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ctx->history_offset(), 32'768u);
    EXPECT_TRUE(std::equal(h.begin(), h.begin() + 32'768, before.begin() + 7'232));
    EXPECT_TRUE(std::all_of(h.begin() + 32'768, h.end(), [](std::uint8_t b) { return b == 0; }));
}

// ---- XCRUSH ----

std::vector<std::uint8_t> xcrush_packet(std::uint8_t l1, std::uint8_t l2,
                                        std::vector<std::uint8_t> data) {
    data.insert(data.begin(), {l1, l2});
    return data;
}

struct Match {
    std::uint16_t length;
    std::uint16_t output_offset;
    std::uint32_t history_offset;
};

std::vector<std::uint8_t> l1_matches(const std::vector<Match>& matches, std::string_view lits) {
    std::vector<std::uint8_t> out;
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    u16(static_cast<std::uint16_t>(matches.size()));
    for (const auto& m : matches) {
        u16(m.length);
        u16(m.output_offset);
        u16(static_cast<std::uint16_t>(m.history_offset));
        u16(static_cast<std::uint16_t>(m.history_offset >> 16));
    }
    out.insert(out.end(), lits.begin(), lits.end());
    return out;
}

TEST(Xcrush, LiteralPacketsAppendAndMatchesReachBackAbsolutely) {
    XcrushContext ctx;
    auto first = ctx.decompress(xcrush_packet(L1_NO_COMPRESSION, 0, bytes_of("hello world")), 0x03);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text_of(*first), "hello world");
    EXPECT_EQ(ctx.history_offset(), 11u);

    // "<" + "world" (history 6) + " " + "hello" (history 0) + "!"
    auto second = ctx.decompress(
        xcrush_packet(L1_COMPRESSED, 0, l1_matches({{5, 1, 6}, {5, 7, 0}}, "< !")), 0x03);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(text_of(*second), "<world hello!");
    EXPECT_EQ(ctx.history_offset(), 24u);
}

TEST(Xcrush, LevelTwoMppcFeedsLevelOne) {
    XcrushContext ctx;
    auto mppc = MsbWriter{}.bits("0 1100001").bits("11111 000001").bits("10 00").bytes();  // "a"+4
    auto out =
        ctx.decompress(xcrush_packet(L1_NO_COMPRESSION, PACKET_COMPRESSED | 0x01, mppc), 0x03);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(text_of(*out), "aaaaa");
}

TEST(Xcrush, FlushedClearsTheHistory) {
    XcrushContext ctx;
    ASSERT_TRUE(ctx.decompress(xcrush_packet(L1_NO_COMPRESSION, 0, bytes_of("abc")), 0x03));
    auto out = ctx.decompress(xcrush_packet(L1_COMPRESSED, 0, l1_matches({{3, 0, 0}}, "")),
                              0x03 | PACKET_FLUSHED);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(std::vector<std::uint8_t>(out->begin(), out->end()),
              (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(Xcrush, MalformedPacketsFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string text;
    };
    const std::string p = "invalid compressed data: ";
    const Case cases[] = {
        {"one byte", {0x02}, p + "XCRUSH: input too short for L1/L2 flags"},
        {"empty level 1", {0x02, 0x00}, p + "XCRUSH L1: empty input"},
        {"no level-1 kind", xcrush_packet(0, 0, bytes_of("ab")),
         p + "XCRUSH L1: neither compressed nor uncompressed"},
        {"no match count", xcrush_packet(L1_COMPRESSED, 0, {7}),
         p + "XCRUSH L1: too short for match count"},
        {"records cut", xcrush_packet(L1_COMPRESSED, 0, {2, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
         p + "XCRUSH L1: match details exceed input"},
        {"out of order",
         xcrush_packet(L1_COMPRESSED, 0, l1_matches({{2, 4, 0}, {2, 3, 0}}, "xxxx")),
         p + "XCRUSH L1: match output offset out of order"},
        {"history offset", xcrush_packet(L1_COMPRESSED, 0, l1_matches({{2, 0, 2'000'001}}, "")),
         p + "XCRUSH L1: match history offset exceeds history buffer"},
        {"match at end", xcrush_packet(L1_COMPRESSED, 0, l1_matches({{2, 0, 1'999'998}}, "")),
         p + "XCRUSH L1: match copy out of bounds"},
        {"gap beyond literals", xcrush_packet(L1_COMPRESSED, 0, l1_matches({{2, 5, 0}}, "ab")),
         p + "XCRUSH L1: literal copy out of bounds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XcrushContext ctx;
        auto out = ctx.decompress(c.payload, 0x03);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.text);
    }
}

// ---- the session's decompressor ----

TEST(BulkDecompressor, DispatchesOnTheTypeAndCountsSuccessfulPackets) {
    auto d = BulkDecompressor::create(BulkCompressionType::Mppc64K);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(to_string(d->compression_type()), "RDP5 (MPPC 64K)");

    auto mppc = MsbWriter{}.bits("0 1000001").bits("1111 000001").bits("0").bytes();
    auto out = d->decompress(mppc, kMppc8);
    ASSERT_TRUE(out);
    EXPECT_EQ(text_of(*out), "AAAA");
    auto xc = d->decompress(xcrush_packet(L1_NO_COMPRESSION, 0, bytes_of("xyz")), 0x03);
    ASSERT_TRUE(xc);
    EXPECT_EQ(text_of(*xc), "xyz");

    auto bad = d->decompress(mppc, 0x04 | PACKET_COMPRESSED);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), BulkError::Kind::UnsupportedCompressionType);
    EXPECT_EQ(bad.error().to_string(), "unsupported compression type: 0x4");

    EXPECT_EQ(d->total_compressed(), mppc.size() + 5);
    EXPECT_EQ(d->total_decompressed(), 4u + 3u);

    const std::pair<BulkCompressionType, std::string_view> names[] = {
        {BulkCompressionType::Mppc8K, "RDP4 (MPPC 8K)"},
        {BulkCompressionType::Ncrush, "RDP6 (NCRUSH)"},
        {BulkCompressionType::Xcrush, "RDP6.1 (XCRUSH)"}};
    for (auto [t, n] : names) EXPECT_EQ(to_string(t), n);
}

}  // namespace
}  // namespace tessel::bulk
