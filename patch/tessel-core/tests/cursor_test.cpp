// Cursor primitives: the value, an exact fit, one byte short, and a full output buffer; a
// failed checked operation leaves the cursor where it was.
#include "tessel/core/cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace tessel::core {
namespace {

struct ReadCase {
    const char* name;
    std::size_t width;
    std::vector<std::uint8_t> bytes;  // exactly `width` bytes
    std::uint64_t expected;
    std::function<std::expected<std::uint64_t, DecodeError>(ReadCursor&)> read;
};

template <class F>
auto widen(F f) {
    return [f](ReadCursor& c) -> std::expected<std::uint64_t, DecodeError> {
        auto r = f(c);
        if (!r) return std::unexpected(r.error());
        return static_cast<std::uint64_t>(*r);
    };
}

std::vector<ReadCase> read_cases() {
    return {
        {"u8", 1, {0xAB}, 0xAB, widen([](ReadCursor& c) { return c.try_read_u8("t"); })},
        {"u16", 2, {0x34, 0x12}, 0x1234, widen([](ReadCursor& c) { return c.try_read_u16("t"); })},
        {"u16_be", 2, {0x12, 0x34}, 0x1234, widen([](ReadCursor& c) {
             return c.try_read_u16_be("t");
         })},
        {"u32", 4, {0x78, 0x56, 0x34, 0x12}, 0x12345678, widen([](ReadCursor& c) {
             return c.try_read_u32("t");
         })},
        {"u32_be", 4, {0x12, 0x34, 0x56, 0x78}, 0x12345678, widen([](ReadCursor& c) {
             return c.try_read_u32_be("t");
         })},
        {"u64", 8, {8, 7, 6, 5, 4, 3, 2, 1}, 0x0102030405060708ULL, widen([](ReadCursor& c) {
             return c.try_read_u64("t");
         })},
        {"slice",
         3,
         {1, 2, 3},
         3,
         widen([](ReadCursor& c) -> std::expected<std::size_t, DecodeError> {
             auto s = c.try_read_slice("t", 3);
             if (!s) return std::unexpected(s.error());
             return s->size();
         })},
    };
}

TEST(ReadCursor, CheckedReadsValueExactFitAndOneShort) {
    for (const auto& tc : read_cases()) {
        SCOPED_TRACE(tc.name);
        // Exact fit: the value, and the cursor ends empty.
        ReadCursor exact{tc.bytes};
        auto v = tc.read(exact);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(*v, tc.expected);
        EXPECT_TRUE(exact.is_empty());

        // With a trailing byte: the byte stays.
        auto longer = tc.bytes;
        longer.push_back(0xEE);
        ReadCursor more{longer};
        ASSERT_TRUE(tc.read(more).has_value());
        EXPECT_EQ(more.len(), 1u);

        // One byte short: the exact error and no movement.
        std::vector<std::uint8_t> shorter(tc.bytes.begin(), tc.bytes.end() - 1);
        ReadCursor shortc{shorter};
        auto e = tc.read(shortc);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().to_string(), "[t] not enough bytes provided to decode: received " +
                                             std::to_string(tc.width - 1) + " bytes, expected " +
                                             std::to_string(tc.width) + " bytes");
        EXPECT_EQ(shortc.pos(), 0u);
    }
}

TEST(ReadCursor, UncheckedReadsSignedAndPeeks) {
    const std::array<std::uint8_t, 9> b{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01, 0x02};
    ReadCursor c{b};
    EXPECT_EQ(c.peek_u8(), 0xFF);
    EXPECT_EQ(c.peek_u16(), 0xFEFF);
    EXPECT_EQ(c.pos(), 0u);
    EXPECT_EQ(c.read_i8(), -1);
    EXPECT_EQ(c.read_i32(), -2);
    EXPECT_EQ(c.read_i16(), static_cast<std::int16_t>(0x80FF));
    auto rest = c.split(2);
    EXPECT_EQ(rest.len(), 2u);
    EXPECT_EQ(rest.read_u16_be(), 0x0102);
    EXPECT_TRUE(c.is_empty());
    c.rewind(2);
    EXPECT_EQ(c.read_array<2>(), (std::array<std::uint8_t, 2>{1, 2}));
}

TEST(ReadCursor, SplitAndPaddingChecks) {
    const std::array<std::uint8_t, 3> b{1, 2, 3};
    ReadCursor c{b};
    auto bad = c.try_split("sub", 4);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "[sub] not enough bytes provided to decode: received 3 bytes, expected 4 bytes");
    EXPECT_EQ(c.pos(), 0u);
    ASSERT_TRUE(read_padding(c, 3).has_value());
    auto pad = read_padding(c, 1);
    ASSERT_FALSE(pad.has_value());
    EXPECT_EQ(pad.error().context(), "read_padding");
}

struct WriteCase {
    const char* name;
    std::vector<std::uint8_t> expected;
    std::function<std::expected<void, EncodeError>(WriteCursor&)> write;
};

std::vector<WriteCase> write_cases() {
    return {
        {"u8", {0xAB}, [](WriteCursor& c) { return c.try_write_u8("t", 0xAB); }},
        {"u16", {0x34, 0x12}, [](WriteCursor& c) { return c.try_write_u16("t", 0x1234); }},
        {"u16_be", {0x12, 0x34}, [](WriteCursor& c) { return c.try_write_u16_be("t", 0x1234); }},
        {"u32",
         {0x78, 0x56, 0x34, 0x12},
         [](WriteCursor& c) { return c.try_write_u32("t", 0x12345678); }},
        {"u32_be",
         {0x12, 0x34, 0x56, 0x78},
         [](WriteCursor& c) { return c.try_write_u32_be("t", 0x12345678); }},
        {"u64",
         {8, 7, 6, 5, 4, 3, 2, 1},
         [](WriteCursor& c) { return c.try_write_u64("t", 0x0102030405060708ULL); }},
        {"slice",
         {9, 8, 7},
         [](WriteCursor& c) {
             const std::array<std::uint8_t, 3> s{9, 8, 7};
             return c.try_write_slice("t", s);
         }},
        {"padding", {0, 0, 0}, [](WriteCursor& c) { return write_padding(c, 3); }},
    };
}

TEST(WriteCursor, CheckedWritesValueExactFitOneShortAndFull) {
    for (const auto& tc : write_cases()) {
        SCOPED_TRACE(tc.name);
        std::vector<std::uint8_t> exact(tc.expected.size(), 0xCC);
        WriteCursor c{exact};
        ASSERT_TRUE(tc.write(c).has_value());
        EXPECT_EQ(exact, tc.expected);
        EXPECT_TRUE(c.is_full());

        // A full cursor: nothing more fits.
        auto full = tc.write(c);
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(c.pos(), tc.expected.size());

        // One byte short: the exact error, nothing written, no movement.
        std::vector<std::uint8_t> shorter(tc.expected.size() - 1, 0xCC);
        WriteCursor s{shorter};
        auto e = tc.write(s);
        ASSERT_FALSE(e.has_value());
        const std::string ctx = std::string(tc.name) == "padding" ? "write_padding" : "t";
        EXPECT_EQ(e.error().to_string(), "[" + ctx +
                                             "] not enough bytes provided to decode: received " +
                                             std::to_string(shorter.size()) + " bytes, expected " +
                                             std::to_string(tc.expected.size()) + " bytes");
        EXPECT_EQ(s.pos(), 0u);
        EXPECT_EQ(shorter, std::vector<std::uint8_t>(shorter.size(), 0xCC));
    }
}

TEST(WriteCursor, FillInAtOffsetOnlyWithinWrittenBytes) {
    std::array<std::uint8_t, 6> b{};
    WriteCursor c{b};
    c.write_u32(0);
    ASSERT_TRUE(c.try_write_u16_be_at("len", 1, 0xA1B2).has_value());
    ASSERT_TRUE(c.try_write_u16_at("len", 2, 0x0102).has_value());
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0, 0xA1, 0x02, 0x01, 0, 0}));
    // Beyond what was written: refused even though the space exists.
    auto e = c.try_write_u16_be_at("len", 3, 1);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().context(), "len");
    EXPECT_FALSE(c.try_write_u16_be_at("len", 9, 1).has_value());
}

TEST(CursorDeathTest, UncheckedOverrunIsABug) {
    const std::array<std::uint8_t, 1> b{1};
    EXPECT_DEATH(
        {
            ReadCursor c{b};
            (void)c.read_u16();
        },
        "this is a bug");
}

}  // namespace
}  // namespace tessel::core
