#include "tessel/pdu/input/input_event.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::pdu::input {
namespace {

using Vec = std::vector<std::uint8_t>;

TEST(InputEventPdu, EventsMatchTheirBytesAndRoundTrip) {
    struct Case {
        InputEvent event;
        Vec bytes;
    };
    const std::vector<Case> cases = {
        {{1, SyncInput{TS_SYNC_NUM_LOCK | TS_SYNC_CAPS_LOCK}},
         {1, 0, 0, 0, 0x00, 0x00, 0, 0, 0x06, 0, 0, 0}},
        {{0, ScancodeInput{KBDFLAGS_RELEASE | KBDFLAGS_EXTENDED, 0x1D}},
         {0, 0, 0, 0, 0x04, 0x00, 0x00, 0x81, 0x1D, 0x00, 0, 0}},
        {{0, UnicodeInput{0, 0x20AC}}, {0, 0, 0, 0, 0x05, 0x00, 0, 0, 0xAC, 0x20, 0, 0}},
        {{0, MousePdu{PTRFLAGS_MOVE, 0, 0x100, 2}},
         {0, 0, 0, 0, 0x01, 0x80, 0x00, 0x08, 0, 1, 2, 0}},
        {{0, MouseXPdu{PTRXFLAGS_DOWN | PTRXFLAGS_BUTTON2, 3, 4}},
         {0, 0, 0, 0, 0x02, 0x80, 0x02, 0x80, 3, 0, 4, 0}},
        {{0, MouseRelPdu{PTRFLAGS_MOVE, -2, 5}},
         {0, 0, 0, 0, 0x04, 0x80, 0x00, 0x08, 0xFE, 0xFF, 5, 0}},
    };
    InputEventPdu pdu;
    Vec all = {static_cast<std::uint8_t>(cases.size()), 0, 0, 0};
    for (const auto& c : cases) {
        pdu.events.push_back(c.event);
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    }
    auto bytes = core::encode_vec(pdu);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(*bytes, all);
    auto back = core::decode<InputEventPdu>(all);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, pdu);
}

TEST(InputEventPdu, BadInputFails) {
    // A count of 2 with one event's bytes: refused before reading.
    Vec short_count = {2, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x1E, 0, 0, 0};
    auto r = core::decode<InputEventPdu>(short_count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[<tessel_pdu::input::InputEventPdu as tessel_core::decode::Decode<'_>>::decode] not "
              "enough bytes provided to decode: received 16 bytes, expected 28 bytes");
    Vec unused = {1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    auto u = core::decode<InputEventPdu>(unused);
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().to_string().find("invalid message type (2)"), std::string::npos);
}

}  // namespace
}  // namespace tessel::pdu::input
