#include "tessel/connector/send_data_indication.hpp"

#include <gtest/gtest.h>

#include "support/server_frames.hpp"

namespace tessel::connector {
namespace {

using V = std::vector<std::uint8_t>;

TEST(SendDataIndication, ReturnsInitiatorChannelAndExactUserData) {
    const V data = {1, 2, 3, 4, 5};
    const V frame = testing::indication(data, 1001, 1003);
    auto ind = decode_send_data_indication(frame);
    ASSERT_TRUE(ind) << ind.error().to_string();
    EXPECT_EQ(ind->initiator_id, 1001);
    EXPECT_EQ(ind->channel_id, 1003);
    EXPECT_EQ(V(ind->user_data.begin(), ind->user_data.end()), data);
    EXPECT_EQ(ind->user_data.data(), frame.data() + frame.size() - data.size());  // a view, no copy
}

struct Fault {
    const char* name;
    V frame;
    const char* error;  // alternate text
};

TEST(SendDataIndication, FaultsAndOtherMessagesFailWithTheirTexts) {
    const Fault cases[] = {
        {"3 bytes",
         {0x03, 0x00, 0x00},
         "[decode error] decode error, caused by: [tessel_pdu::tpkt::TpktHeader::read] not enough "
         "bytes "
         "provided to decode: received 3 bytes, expected 4 bytes"},
        {"version 2",
         {0x02, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x68},
         "[decode error] decode error, caused by: [TPKT version] unsupported version (2)"},
        {"length beyond the bytes",
         {0x03, 0x00, 0x00, 0x20, 0x02, 0xF0, 0x80},
         "[decode error] decode error, caused by: [<tessel_pdu::x224::X224<_> as "
         "tessel_core::decode::Decode<'_>>::decode] not enough bytes provided to decode: received "
         "3 "
         "bytes, expected 28 bytes"},
        {"connection confirm", testing::connection_confirm(1),
         "[decode error] decode error, caused by: [TpduHeader] invalid message type (208)"},
        {"ultimatum",
         {0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x21, 0x80},
         "[decode_send_data_indication] reason: received disconnect provider ultimatum: "
         "UserRequested"},
        {"attach user confirm", testing::attach_user_confirm(),
         "[decode_send_data_indication] reason: unexpected MCS message: McsMessage"},
        {"user data longer than the frame",
         {0x03, 0x00, 0x00, 0x0F, 0x02, 0xF0, 0x80, 0x68, 0x00, 0x05, 0x03, 0xEB, 0x70, 0x05, 0x01},
         "[decode error] decode error, caused by: [SendDataIndication] invalid `userDataLength`: "
         "inconsistent "
         "with user data size advertised in TPDU"},
    };
    for (const auto& c : cases) {
        auto r = decode_send_data_indication(c.frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string_alternate(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace tessel::connector
