// Text helpers and the PER/BER primitives.
#include "tessel/pdu/utils.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/pdu/ber.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu {
namespace {

using testing::hex;
using utils::CharacterSet;

TEST(Utils, EncodeStringSizesAndShortRoom) {
    struct Case {
        std::string text;
        CharacterSet set;
        bool nul;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"ab", CharacterSet::Ansi, true, hex("61 62 00")},
        {"ab", CharacterSet::Unicode, false, hex("61 00 62 00")},
        {"\xc3\xa9", CharacterSet::Unicode, true, hex("e9 00 00 00")},
        {"\xf0\x9f\x98\x80", CharacterSet::Unicode, false, hex("3d d8 00 de")},  // surrogate pair
        {"", CharacterSet::Unicode, true, hex("00 00")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::encoded_str_len(c.text, c.set, c.nul), c.bytes.size());
        std::vector<std::uint8_t> out(c.bytes.size());
        core::WriteCursor w{out};
        auto n = utils::encode_string(w, c.text, c.set, c.nul);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(out, c.bytes);
        // One byte short: nothing written.
        std::vector<std::uint8_t> small(c.bytes.size() - 1, 0xEE);
        core::WriteCursor s{small};
        auto e = utils::encode_string(s, c.text, c.set, c.nul);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().context(),
                  c.set == CharacterSet::Ansi ? "Encode string (UTF-8)" : "Encode string (UTF-16)");
        EXPECT_EQ(s.pos(), 0u);
        // And back.
        core::ReadCursor r{c.bytes};
        auto back = utils::decode_string(r, c.set, c.nul);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.text);
        EXPECT_TRUE(r.is_empty());
    }
}

TEST(Utils, DecodeStringStopsAtTheTerminatorAndRefusesBadText) {
    const auto two = hex("68 00 69 00 00 00 78 00 00 00");
    core::ReadCursor r{two};
    EXPECT_EQ(utils::decode_string(r, CharacterSet::Unicode, true).value_or("?"), "hi");
    EXPECT_EQ(r.pos(), 6u);
    EXPECT_EQ(utils::decode_string(r, CharacterSet::Unicode, true).value_or("?"), "x");

    const auto lone_surrogate = hex("00 d8 41 00");
    core::ReadCursor bad{lone_surrogate};
    auto e = utils::decode_string(bad, CharacterSet::Unicode, false);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(),
              "[UTF16 decode] invalid `buffer`: Failed to decode UTF16 string");
    EXPECT_EQ(bad.pos(), 0u);
    EXPECT_EQ(utils::utf16_bytes_to_string(lone_surrogate),
              "\xef\xbf\xbd"
              "A");

    const auto bad_utf8 = hex("c3 28");
    core::ReadCursor b8{bad_utf8};
    auto e8 = utils::decode_string(b8, CharacterSet::Ansi, false);
    ASSERT_FALSE(e8.has_value());
    EXPECT_EQ(e8.error().to_string(),
              "[UTF8 decode] invalid `buffer`: Failed to decode UTF8 string");
}

TEST(Utils, MultistringEndsAtAnEmptyText) {
    const auto bytes = hex("61 00 62 00 00 00 63 00 00 00 00 00 7a 00");
    core::ReadCursor r{bytes};
    auto list = utils::read_multistring(r, CharacterSet::Unicode);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(r.len(), 2u);  // what follows the terminating empty text stays
    const auto ansi = hex("78 00 79");
    core::ReadCursor a{ansi};
    EXPECT_EQ(utils::read_multistring(a, CharacterSet::Ansi).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"x", "y"}));
}

TEST(Utils, FixedUtf16FieldsKeepATerminator) {
    std::vector<std::uint8_t> field(8, 0xEE);
    core::WriteCursor w{field};
    utils::write_fixed_utf16(w, "abcdef", 8);  // room for 3 units and the NUL
    EXPECT_EQ(field, hex("61 00 62 00 63 00 00 00"));
    core::ReadCursor r{field};
    EXPECT_EQ(utils::read_fixed_utf16(r, 8), "abc");
}

TEST(PerBer, LengthsAndIntegers) {
    struct Case {
        std::uint16_t len;
        std::vector<std::uint8_t> per;
        std::vector<std::uint8_t> ber;
    };
    const Case cases[] = {
        {0x7F, hex("7f"), hex("7f")},
        {0x80, hex("80 80"), hex("81 80")},
        {0x1234, hex("92 34"), hex("82 12 34")},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> p(per::sizeof_length(c.len));
        core::WriteCursor pw{p};
        per::write_length(pw, c.len);
        EXPECT_EQ(p, c.per);
        core::ReadCursor pr{p};
        EXPECT_EQ(per::read_length(pr, "t", "len").value_or(0), c.len);
        std::vector<std::uint8_t> b(ber::sizeof_length(c.len));
        core::WriteCursor bw{b};
        ber::write_length(bw, c.len);
        EXPECT_EQ(b, c.ber);
        core::ReadCursor br{b};
        EXPECT_EQ(ber::read_length(br, "t", "len").value_or(0), c.len);
    }
    // BER integers as peers write them: shortest unsigned form.
    for (auto [v, bytes] : {std::pair{34u, hex("02 01 22")},
                            {65535u, hex("02 02 ff ff")},
                            {64535u, hex("02 02 fc 17")},
                            {0x123456u, hex("02 03 12 34 56")}}) {
        std::vector<std::uint8_t> out(ber::sizeof_integer(v));
        core::WriteCursor w{out};
        ber::write_integer(w, v);
        EXPECT_EQ(out, bytes);
        core::ReadCursor r{out};
        EXPECT_EQ(ber::read_integer(r, "t", "i").value_or(0), v);
    }
    const auto bad_len = hex("83 00 00 01");
    core::ReadCursor r{bad_len};
    auto e = ber::read_length(r, "t", "len");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), "[t] invalid `len`: BER length");
    EXPECT_EQ(r.pos(), 0u);
}

}  // namespace
}  // namespace tessel::pdu
