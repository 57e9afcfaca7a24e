#include "tessel/pdu/frame_ack.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::pdu {
namespace {

TEST(FrameAcknowledgePdu, CarriesTheFrameIdLittleEndian) {
    const std::vector<std::uint8_t> bytes = {0x05, 0x00, 0x00, 0x00};
    auto enc = core::encode_vec(FrameAcknowledgePdu{5});
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, bytes);
    EXPECT_EQ(core::decode<FrameAcknowledgePdu>(bytes)->frame_id, 5u);
    auto short_input = core::decode<FrameAcknowledgePdu>(std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().to_string(),
              "[<tessel_pdu::rdp::frame_acknowledge::FrameAcknowledgePdu as "
              "tessel_core::decode::Decode<'_>>::decode] not enough bytes provided to decode: "
              "received 3 bytes, expected 4 bytes");
}

}  // namespace
}  // namespace tessel::pdu
