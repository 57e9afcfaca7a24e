#include "tessel/graphics/zgfx.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::graphics::zgfx {
namespace {

using Vec = std::vector<std::uint8_t>;

// Writes bits most significant first and closes with the padding-count byte.
class BitWriter {
  public:
    void put(std::uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
        }
    }
    void align() {
        while (bits_ % 8 != 0) put(0, 1);
    }
    void raw(const Vec& v) {
        align();
        bytes_.insert(bytes_.end(), v.begin(), v.end());
        bits_ += 8 * v.size();
    }
    Vec finish() const {
        Vec out = bytes_;
        out.push_back(static_cast<std::uint8_t>((8 - bits_ % 8) % 8));
        return out;
    }

  private:
    Vec bytes_;
    std::size_t bits_ = 0;
};

Vec single(std::uint8_t header, const Vec& data) {
    Vec v = {0xE0, header};
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

Vec multipart(std::uint32_t declared, const std::vector<Vec>& segments) {
    Vec v = {0xE1, static_cast<std::uint8_t>(segments.size()),
             static_cast<std::uint8_t>(segments.size() >> 8)};
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    for (const auto& s : segments) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(s.size() >> (8 * i)));
        v.insert(v.end(), s.begin(), s.end());
    }
    return v;
}

TEST(ZgfxDecompress, DocumentedExampleRepeatsAbcTwentyTimes) {
    // MS-RDPEGFX 4.2.1.1.3: literals A, B, C then an overlapping match of distance 3.
    Decompressor d;
    Vec out;
    auto n = d.decompress(Vec{0xE0, 0x24, 0x20, 0x90, 0x88, 0x71, 0x1F, 0xB2, 0x01}, out);
    ASSERT_TRUE(n) << n.error();
    std::string expect;
    for (int i = 0; i < 20; ++i) expect += "ABC";
    EXPECT_EQ(std::string(out.begin(), out.end()), expect);
    EXPECT_EQ(d.history().position(), 60u);
}

TEST(ZgfxDecompress, EnvelopeRulesAndErrors) {
    struct Case {
        const char* what;
        Vec message;
        std::string result;  // the output as text, or the error text
    };
    const std::vector<Case> cases = {
        {"raw single segment", single(0x04, {'h', 'i'}), "hi"},
        {"flushed flag ignored", single(0x14, {'o', 'k'}), "ok"},
        {"compressed, padding byte only", single(0x24, {0x00}), ""},
        {"empty multipart", multipart(0, {}), ""},
        {"two raw segments", multipart(4, {{0x04, 'a', 'b'}, {0x04, 'c', 'd'}}), "abcd"},
        {"multipart size mismatch", multipart(5, {}),
         "decompressed size of segments (0) does not equal to uncompressed size (5)"},
        {"empty message", {}, "IO error"},
        {"bad descriptor", {0xE2, 0x04}, "invalid segmented descriptor"},
        {"single without header", {0xE0}, "IO error"},
        {"single of type 3", single(0x03, {1}), "invalid compression type"},
        {"multipart too short", {0xE1, 1, 0, 0, 0, 0}, "IO error"},
        {"multipart segment size 0", {0xE1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "IO error"},
        {"multipart segment past the data", {0xE1, 1, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0x04}, "IO error"},
        {"multipart segment type 2", multipart(1, {{0x02, 'a'}}), "invalid compression type"},
        {"multipart above the cap", multipart(64 * 1024 * 1024 + 1, {}),
         "decompressed output exceeds 67108864 bytes"},
        {"multipart grows past its size", multipart(1, {{0x04, 'a', 'b'}}),
         "decompressed output exceeds 1 bytes"},
        {"padding beyond the stream", single(0x24, {0xFF, 9}), "IO error"},
        {"unknown prefix 10000", single(0x24, {0b10000000, 3}), "token bits not found"},
        {"literal cut short", single(0x24, {0b00000000, 0}), "IO error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decompressor d;
        Vec out;
        auto n = d.decompress(c.message, out);
        const std::string got = n ? std::string(out.begin(), out.end()) : n.error().to_string();
        EXPECT_EQ(got, c.result);
        if (n) {
            EXPECT_EQ(*n, out.size());
        }
    }
}

TEST(ZgfxDecompress, MatchesRawRunsAndTheZeroHistory) {
    BitWriter w;
    w.put(0, 1);
    w.put('x', 8);
    w.put(17, 5);  // match, distance 0 + 1
    w.put(1, 5);
    w.put(0b10, 2);  // c = 1: length 4 + next 2 bits
    w.put(0b01, 2);  // length 5
    w.put(17, 5);    // distance 0: a raw run
    w.put(0, 5);
    w.put(3, 15);  // 3 bytes, from the next byte boundary
    w.raw({'a', 'b', 'c'});
    w.put(18, 5);  // distance 32 + 100 = 132 > what was produced: the zeroed history
    w.put(100, 7);
    w.put(0, 1);  // length 3
    Decompressor d;
    Vec out;
    auto n = d.decompress(single(0x24, w.finish()), out);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("xxxxxxabc") + std::string(3, '\0'));
}

TEST(ZgfxDecompress, HistoryKeepsTheLastBytesAcrossMessages) {
    Decompressor d;
    Vec out;
    // 40 raw segments of 65,535 bytes: more than the history holds.
    std::vector<Vec> segments;
    std::size_t total = 0;
    for (int i = 0; i < 40; ++i) {
        Vec s(65'536);
        s[0] = 0x04;
        for (std::size_t k = 1; k < s.size(); ++k) s[k] = static_cast<std::uint8_t>(total + k - 1);
        total += s.size() - 1;
        segments.push_back(std::move(s));
    }
    auto n = d.decompress(multipart(static_cast<std::uint32_t>(total), segments), out);
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(out.size(), total);
    const auto& h = d.history();
    EXPECT_EQ(h.position(), total % HISTORY_SIZE);
    for (std::size_t i : {std::size_t{0}, std::size_t{12'345}, HISTORY_SIZE - 1}) {
        // Byte written at absolute offset a sits at a % HISTORY_SIZE.
        const std::size_t a = total - HISTORY_SIZE + i;
        EXPECT_EQ(h.bytes()[a % HISTORY_SIZE], static_cast<std::uint8_t>(a));
    }

    // A later message can match against what the earlier one left: distance 1 repeats the
    // last byte.
    BitWriter w;
    w.put(17, 5);
    w.put(1, 5);
    w.put(0, 1);
    Vec next;
    auto m = d.decompress(single(0x24, w.finish()), next);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(next, Vec(3, static_cast<std::uint8_t>(total - 1)));
}

TEST(ZgfxDecompress, OutputIsBoundedBeforeAllocating) {
    // A match whose length prefix announces 2^40 bytes.
    BitWriter huge;
    huge.put(17, 5);
    huge.put(1, 5);
    huge.put((std::uint64_t{1} << 39) - 1, 39);
    huge.put(0, 1);
    // A length prefix of 63 ones no longer fits 64 bits.
    BitWriter overflow;
    overflow.put(17, 5);
    overflow.put(1, 5);
    overflow.put((std::uint64_t{1} << 63) - 1, 63);
    overflow.put(0, 1);
    // Raw runs adding up past one segment's 65,535 bytes.
    BitWriter runs;
    for (int i = 0; i < 3; ++i) {
        runs.put(17, 5);
        runs.put(0, 5);
        runs.put(30'000, 15);
        runs.raw(Vec(30'000, 7));
    }
    struct Case {
        const char* what;
        Vec bits;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"length 2^40", huge.finish(), "decompressed output exceeds 65535 bytes"},
        {"length prefix of 63 ones", overflow.finish(),
         "invalid `length of the token size`: out of range integral type conversion"},
        {"raw runs past a segment", runs.finish(), "decompressed output exceeds 65535 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decompressor d;
        Vec out;
        auto n = d.decompress(single(0x24, c.bits), out);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().to_string(), c.error);
        EXPECT_LE(out.size(), MAX_SEGMENT_OUTPUT);
    }
    EXPECT_EQ(DecompressError::io().to_string_alternate(),
              "IO error, caused by: failed to fill whole buffer");
}

}  // namespace
}  // namespace tessel::graphics::zgfx
