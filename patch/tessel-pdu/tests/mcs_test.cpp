// MCS domain PDUs in their X.224 frames, with the public documents' example frames.
#include "tessel/pdu/mcs.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

using testing::hex;

template <class T>
void expect_round_trip(const T& value, const std::vector<std::uint8_t>& frame) {
    const x224::X224<T> wrapped{value};
    EXPECT_EQ(wrapped.size(), frame.size());
    auto out = core::encode_vec(wrapped);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, frame);
    auto back = core::decode<x224::X224<T>>(frame);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->pdu == value);
    testing::expect_truncations_fail_and_flips_survive(
        frame, [](core::ReadCursor& c) { return x224::X224<mcs::McsMessage>::decode(c); });
}

TEST(Mcs, DomainPduFixtures) {
    expect_round_trip(mcs::ErectDomainPdu{}, hex("03 00 00 0c 02 f0 80 04 01 00 01 00"));
    expect_round_trip(mcs::AttachUserRequest{}, hex("03 00 00 08 02 f0 80 28"));
    expect_round_trip(mcs::AttachUserConfirm{0, 1007}, hex("03 00 00 0b 02 f0 80 2e 00 00 06"));
    expect_round_trip(mcs::ChannelJoinRequest{1007, 1003},
                      hex("03 00 00 0c 02 f0 80 38 00 06 03 eb"));
    expect_round_trip(mcs::ChannelJoinConfirm{0, 1007, 1007, 1007},
                      hex("03 00 00 0f 02 f0 80 3e 00 00 06 03 ef 03 ef"));
    expect_round_trip(mcs::DisconnectProviderUltimatum{mcs::DisconnectReason::UserRequested},
                      hex("03 00 00 09 02 f0 80 21 80"));
}

TEST(Mcs, SendDataFraming) {
    // Short user data: one PER length byte, frame = data + 14.
    const std::array<std::uint8_t, 3> small{0xAA, 0xBB, 0xCC};
    auto frame = core::encode_vec(x224::X224<mcs::SendDataRequest>{{1007, 1003, small}});
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, hex("03 00 00 11 02 f0 80 64 00 06 03 eb 70 03 aa bb cc"));
    // 128 bytes and more: two length bytes, frame = data + 15.
    std::vector<std::uint8_t> big(200, 7);
    auto big_frame = core::encode_vec(x224::X224<mcs::SendDataRequest>{{1007, 1003, big}});
    ASSERT_TRUE(big_frame.has_value());
    EXPECT_EQ(big_frame->size(), 215u);
    EXPECT_EQ((*big_frame)[13], 0x80);
    EXPECT_EQ((*big_frame)[14], 200);

    auto bad = core::encode_vec(x224::X224<mcs::SendDataRequest>{{1000, 1003, small}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "[SendDataRequest] invalid `initiator`: initiator ID must be above 1000");

    // Indication: the view covers exactly the announced bytes.
    const auto ind = hex("03 00 00 12 02 f0 80 68 00 00 03 eb 70 03 01 02 03 ff");
    auto d = core::decode<x224::X224<mcs::SendDataIndication>>(ind);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->pdu.initiator_id, 1001);
    EXPECT_EQ(d->pdu.channel_id, 1003);
    EXPECT_EQ(std::vector<std::uint8_t>(d->pdu.user_data.begin(), d->pdu.user_data.end()),
              hex("01 02 03"));
}

TEST(Mcs, DecodeErrors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        const char* error;
    };
    const Case cases[] = {
        {"unknown choice", hex("03 00 00 08 02 f0 80 7c"),
         "[McsMessage] invalid `domain-mcspdu`: unexpected application tag for CHOICE"},
        {"user data beyond frame", hex("03 00 00 0f 02 f0 80 68 00 00 03 eb 70 05 01"),
         "[SendDataIndication] invalid `userDataLength`: inconsistent with user data size "
         "advertised in TPDU"},
        {"initiator overflow", hex("03 00 00 0f 02 f0 80 68 fc 17 03 eb 70 00 00"),
         "[SendDataIndication] invalid `initiator`: PER"},
        {"ultimatum reason 5", hex("03 00 00 09 02 f0 80 22 80"),
         "[DisconnectProviderUltimatum] invalid `reason`: unknown variant"},
        {"ultimatum short", hex("03 00 00 08 02 f0 80 21"),
         "[<tessel_pdu::mcs::DisconnectProviderUltimatum as tessel_pdu::mcs::McsPdu<'_>>::mcs_"
         "body_decode] not enough bytes provided to decode: received 1 bytes, expected 2 bytes"},
        {"join confirm without channel id", hex("03 00 00 0d 02 f0 80 3c 00 00 06 03 ef"),
         "[ChannelJoinConfirm] invalid `channelId`: missing"},
        {"join request without channel", hex("03 00 00 0a 02 f0 80 38 00 06"),
         "[ChannelJoinRequest] not enough bytes provided to decode: received 0 bytes, expected 2 "
         "bytes"},
        {"confirm result out of range", hex("03 00 00 0b 02 f0 80 2e 10 00 06"),
         "[AttachUserConfirm] invalid `result`: out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = core::decode<x224::X224<mcs::McsMessage>>(c.frame);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // A typed decoder refuses another message with its own name.
    auto wrong = core::decode<x224::X224<mcs::AttachUserConfirm>>(hex("03 00 00 08 02 f0 80 28"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "[AttachUserConfirm] invalid message type (10)");
}

TEST(Mcs, ResultNames) {
    EXPECT_EQ(mcs::result_name(0), "rt-successful");
    EXPECT_EQ(mcs::result_name(6), "rt-not-admitted");
    EXPECT_EQ(mcs::result_name(15), "rt-user-rejected");
    EXPECT_EQ(mcs::result_name(16), "unknown");
    EXPECT_EQ(mcs::to_string(mcs::DisconnectReason::ChannelPurged), "ChannelPurged");
}

}  // namespace
}  // namespace tessel::pdu
