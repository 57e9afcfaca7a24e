// The growable output buffer: growth, its maximum, clearing and wiping; the codec helpers.
#include "tessel/core/write_buf.hpp"

#include <gtest/gtest.h>

#include <array>

#include "tessel/core/codec.hpp"

namespace tessel::core {
namespace {

// A three-byte message, for the helpers.
struct Tiny {
    std::uint8_t a;
    std::uint16_t b;
    [[nodiscard]] std::expected<void, EncodeError> encode(WriteCursor& dst) const {
        if (auto r = dst.ensure("Tiny", size()); !r) return r;
        dst.write_u8(a);
        dst.write_u16(b);
        return {};
    }
    [[nodiscard]] std::size_t size() const { return 3; }
    [[nodiscard]] std::string_view name() const { return "Tiny"; }
    [[nodiscard]] static std::expected<Tiny, DecodeError> decode(ReadCursor& src) {
        if (auto r = src.ensure("Tiny", 3); !r) return std::unexpected(r.error());
        Tiny t{};
        t.a = src.read_u8();
        t.b = src.read_u16();
        return t;
    }
};
static_assert(Encode<Tiny> && Decode<Tiny>);

TEST(WriteBuf, GrowsZeroFilledUpToItsMaximum) {
    WriteBuf buf{8};
    ASSERT_TRUE(buf.write_slice(std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}).has_value());
    auto region = buf.unfilled_to(3);  // exact fit to the maximum
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->size(), 3u);
    EXPECT_EQ((*region)[0], 0);
    buf.advance(3);
    EXPECT_EQ(buf.filled_len(), 8u);
    auto over = buf.unfilled_to(1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(),
              "[WriteBuf] not enough bytes provided to decode: received 0 bytes, expected 1 bytes");
    EXPECT_EQ(buf.filled_len(), 8u);
}

TEST(WriteBuf, ClearShrinksLargeCapacityAndWipeZeroes) {
    WriteBuf buf;
    ASSERT_TRUE(buf.unfilled_to(100'000).has_value());
    buf.advance(100'000);
    buf.clear();
    EXPECT_EQ(buf.filled_len(), 0u);
    EXPECT_LE(buf.capacity(), 100'000u);
    EXPECT_GE(buf.capacity(), WriteBuf::RETAINED_CAPACITY);

    WriteBuf secret;
    ASSERT_TRUE(
        secret.write_slice(std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}).has_value());
    const std::uint8_t* raw = secret.filled().data();
    secret.wipe();
    EXPECT_EQ(secret.filled_len(), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(Codec, HelpersWriteExactlySize) {
    const Tiny t{7, 0x0102};
    auto v = encode_vec(t);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (std::vector<std::uint8_t>{7, 2, 1}));
    auto back = decode<Tiny>(*v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->b, 0x0102);

    std::array<std::uint8_t, 2> small{};
    auto e = encode(t, small);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().context(), "Tiny");

    WriteBuf buf{4};
    ASSERT_EQ(encode_buf(t, buf).value_or(0), 3u);
    EXPECT_FALSE(encode_buf(t, buf).has_value());  // would pass the maximum
    EXPECT_EQ(buf.filled_len(), 3u);

    EncodeBox box{t};
    EXPECT_EQ(box.size(), 3u);
    EXPECT_EQ(box.name(), "Tiny");
    if (const auto* inner = box.get_if<Tiny>()) {
        EXPECT_EQ(inner->a, 7);
    } else {
        FAIL() << "box lost its type";
    }
}

}  // namespace
}  // namespace tessel::core
