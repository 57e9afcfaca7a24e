#include "tessel/pdu/fast_path/fast_path_input.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::pdu::fast_path {
namespace {

using Vec = std::vector<std::uint8_t>;
using input::MousePdu;
using input::MouseRelPdu;
using input::MouseXPdu;

Vec encode_events(std::vector<FastPathInputEvent> events) {
    auto pdu = FastPathInput::make(std::move(events));
    EXPECT_TRUE(pdu) << pdu.error().to_string();
    auto bytes = core::encode_vec(*pdu);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(bytes->size(), pdu->size());
    return *bytes;
}

TEST(FastPathInput, SmallPdusMatchTheirBytes) {
    struct Case {
        const char* what;
        std::vector<FastPathInputEvent> events;
        Vec bytes;
    };
    const std::vector<Case> cases = {
        {"left press at origin",
         {MousePdu{0x9000, 0, 0, 0}},
         {0x04, 0x09, 0x20, 0x00, 0x90, 0, 0, 0, 0}},
        {"key press", {KeyboardEvent{0x00, 0x1E}}, {0x04, 0x04, 0x00, 0x1E}},
        {"key release", {KeyboardEvent{0x01, 0x1E}}, {0x04, 0x04, 0x01, 0x1E}},
        {"vertical wheel -120",
         {MousePdu{0x0200, -120, 1, 2}},
         {0x04, 0x09, 0x20, 0x88, 0x03, 0x01, 0x00, 0x02, 0x00}},
        {"horizontal wheel 120",
         {MousePdu{0x0400, 120, 0, 0}},
         {0x04, 0x09, 0x20, 0x78, 0x04, 0, 0, 0, 0}},
        {"extended button", {MouseXPdu{0x8001, 3, 4}}, {0x04, 0x09, 0x40, 0x01, 0x80, 3, 0, 4, 0}},
        {"unicode", {UnicodeEvent{0x01, 0x20AC}}, {0x04, 0x05, 0x81, 0xAC, 0x20}},
        {"relative",
         {MouseRelPdu{0x0800, -1, 2}},
         {0x04, 0x09, 0xA0, 0x00, 0x08, 0xFF, 0xFF, 0x02, 0x00}},
        {"qoe", {QoeTimestampEvent{0x01020304}}, {0x04, 0x07, 0xC0, 0x04, 0x03, 0x02, 0x01}},
        {"sync", {SyncEvent{FASTPATH_INPUT_SYNC_NUM_LOCK}}, {0x04, 0x03, 0x62}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_events(c.events), c.bytes) << c.what;
        core::ReadCursor cur{c.bytes};
        auto back = FastPathInput::decode(cur);
        ASSERT_TRUE(back) << c.what << ": " << back.error().to_string();
        EXPECT_EQ(back->events(), c.events) << c.what;
    }
}

TEST(FastPathInput, EventCountAndLengthForms) {
    const std::vector<FastPathInputEvent> fifteen(15, KeyboardEvent{0, 1});
    Vec b15 = encode_events(fifteen);
    EXPECT_EQ(b15[0], 0x3C);
    EXPECT_EQ(b15.size(), 2u + 30u);

    const std::vector<FastPathInputEvent> sixteen(16, KeyboardEvent{0, 1});
    Vec b16 = encode_events(sixteen);
    EXPECT_EQ(b16[0], 0x00);
    EXPECT_EQ(b16[2], 0x10);  // numEvents after the one-byte length

    struct LenCase {
        std::vector<FastPathInputEvent> events;
        std::size_t total;
        Vec length_bytes;
    };
    // 62 keyboard events: 124 bytes + numEvents = 125 -> 127 total, one-byte length.
    // 61 keyboard + 1 unicode: 125 + numEvents = 126 -> 129, two-byte length.
    std::vector<FastPathInputEvent> k62(62, KeyboardEvent{0, 1});
    std::vector<FastPathInputEvent> k61u(61, KeyboardEvent{0, 1});
    k61u.push_back(UnicodeEvent{0, 'a'});
    const std::vector<LenCase> lens = {
        {k62, 127, {0x7F}},
        {k61u, 129, {0x80, 0x81}},
        {std::vector<FastPathInputEvent>(18, MousePdu{0x0800, 0, 1, 1}), 130, {0x80, 0x82}},
    };
    for (const auto& c : lens) {
        Vec b = encode_events(c.events);
        EXPECT_EQ(b.size(), c.total);
        EXPECT_EQ(
            Vec(b.begin() + 1, b.begin() + 1 + static_cast<std::ptrdiff_t>(c.length_bytes.size())),
            c.length_bytes);
        core::ReadCursor cur{b};
        auto back = FastPathInput::decode(cur);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->events(), c.events);
    }
}

TEST(FastPathInput, LimitsAreEncodeErrors) {
    EXPECT_TRUE(FastPathInput::make(std::vector<FastPathInputEvent>(255, MousePdu{})));
    // An empty PDU round-trips (count byte 0).
    const Vec empty = encode_events({});
    EXPECT_EQ(empty, (Vec{0x00, 0x03, 0x00}));
    core::ReadCursor ec{empty};
    auto back = FastPathInput::decode(ec);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(back->events().empty());

    auto too_many = FastPathInput::make(std::vector<FastPathInputEvent>(256, MousePdu{}));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(
        too_many.error().to_string(),
        "[tessel_pdu::input::fast_path::FastPathInput::new] invalid `nEvents`: invalid number "
        "of input events");

    auto pdu = FastPathInput::make(std::vector<FastPathInputEvent>{KeyboardEvent{0x20, 1}});
    ASSERT_TRUE(pdu);
    Vec out(pdu->size());
    core::WriteCursor w{out};
    auto r = pdu->encode(w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid `eventFlags`"), std::string::npos);

    Vec small(5);
    core::WriteCursor short_cur{small};
    auto left = FastPathInput::make(std::vector<FastPathInputEvent>{MousePdu{0x9000, 0, 0, 0}});
    EXPECT_FALSE(left->encode(short_cur));
}

TEST(MousePdu, ShortRoomWritesNothing) {
    Vec out(5, 0xEE);
    core::WriteCursor w{out};
    auto r = MousePdu{0x0800, 0, 1, 1}.encode(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[<tessel_pdu::input::mouse::MousePdu as tessel_core::encode::Encode>::encode] not "
              "enough bytes provided to decode: received 5 bytes, expected 6 bytes");
    EXPECT_EQ(w.pos(), 0u);
    EXPECT_EQ(out, Vec(5, 0xEE));
}

TEST(MousePdu, WheelUnitsRoundTripThroughTheNineBitField) {
    for (int units : {-256, -120, -1, 0, 1, 120, 255}) {
        MousePdu m{input::PTRFLAGS_WHEEL, static_cast<std::int16_t>(units), 0, 0};
        auto bytes = core::encode_vec(m);
        ASSERT_TRUE(bytes);
        core::ReadCursor cur{*bytes};
        auto back = MousePdu::decode(cur);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m) << units;
    }
}

TEST(FastPathInput, MalformedPdusFailCleanly) {
    const Vec good = encode_events({MousePdu{0x9000, 0, 0, 0}, KeyboardEvent{0, 0x1E}});
    for (std::size_t n = 0; n < good.size(); ++n) {
        core::ReadCursor cur{std::span(good).first(n)};
        EXPECT_FALSE(FastPathInput::decode(cur)) << n;
    }
    Vec unknown = {0x04, 0x03, 0xE0};  // event code 7
    core::ReadCursor cur{unknown};
    auto r = FastPathInput::decode(cur);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid message type (7)"), std::string::npos);
    Vec trailing = {0x04, 0x04, 0x62, 0x00};  // one sync event and a stray byte
    core::ReadCursor cur2{trailing};
    EXPECT_FALSE(FastPathInput::decode(cur2));
}

}  // namespace
}  // namespace tessel::pdu::fast_path
