#include "tessel/pdu/autodetect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::pdu::autodetect {
namespace {

using Vec = std::vector<std::uint8_t>;

TEST(AutoDetectRequest, DecodesEveryRequestKind) {
    auto rtt = core::decode<AutoDetectRequest>(Vec{0x06, 0x00, 0x05, 0x00, 0x01, 0x10});
    ASSERT_TRUE(rtt);
    EXPECT_EQ(std::get<RttRequest>(rtt->value), (RttRequest{5, RDP_RTT_REQUEST_CONNECT_TIME}));

    auto start = core::decode<AutoDetectRequest>(Vec{0x06, 0x00, 0x01, 0x00, 0x14, 0x00});
    ASSERT_TRUE(start);
    EXPECT_TRUE(std::holds_alternative<BandwidthMeasureStart>(start->value));

    const Vec payload_bytes = {0x08, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    auto payload = core::decode<AutoDetectRequest>(payload_bytes);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::get<BandwidthMeasurePayload>(payload->value).payload.size(), 3u);
    EXPECT_EQ(payload->sequence_number(), 2);

    auto stop =
        core::decode<AutoDetectRequest>(Vec{0x08, 0x00, 0x03, 0x00, 0x2B, 0x00, 0x01, 0x00, 0xEE});
    ASSERT_TRUE(stop);
    EXPECT_EQ(std::get<BandwidthMeasureStop>(stop->value).payload.size(), 1u);

    auto all = core::decode<AutoDetectRequest>(
        Vec{0x12, 0x00, 0x04, 0x00, 0xC0, 0x08, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    ASSERT_TRUE(all);
    EXPECT_EQ(std::get<NetworkCharacteristicsResult>(all->value),
              (NetworkCharacteristicsResult{4, RDP_NETCHAR_RESULT_ALL, 1, 2, 3}));
    auto bw = core::decode<AutoDetectRequest>(
        Vec{0x0E, 0x00, 0x04, 0x00, 0x80, 0x08, 7, 0, 0, 0, 9, 0, 0, 0});
    ASSERT_TRUE(bw);
    EXPECT_EQ(std::get<NetworkCharacteristicsResult>(bw->value).bandwidth, 7u);
}

TEST(AutoDetectRequest, MalformedRequestsFail) {
    const std::string C =
        "[<tessel_pdu::rdp::autodetect::AutoDetectRequest as "
        "tessel_core::decode::Decode<'_>>::decode] ";
    const std::vector<std::pair<Vec, std::string>> cases = {
        {{0x06, 0x00, 0x00},
         C + "not enough bytes provided to decode: received 3 bytes, expected 6 bytes"},
        {{0x06, 0x01, 0x00, 0x00, 0x01, 0x00}, C + "invalid message type (1)"},
        {{0x06, 0x00, 0x00, 0x00, 0x99, 0x00},
         C + "invalid `requestType`: unknown auto-detect request type"},
        {{0x07, 0x00, 0x00, 0x00, 0x01, 0x00},
         C + "invalid `headerLength`: does not match the message type"},
        {{0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 1},
         C + "not enough bytes provided to decode: received 1 bytes, expected 5 bytes"},
        {{0x12, 0x00, 0x00, 0x00, 0xC0, 0x08, 1},
         C + "not enough bytes provided to decode: received 7 bytes, expected 18 bytes"},
    };
    for (const auto& [bytes, text] : cases) {
        auto r = core::decode<AutoDetectRequest>(bytes);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST(AutoDetectResponse, EncodesAndDecodes) {
    struct Case {
        AutoDetectResponse response;
        Vec bytes;
    };
    const std::vector<Case> cases = {
        {{RttResponse{5}}, {0x06, 0x01, 0x05, 0x00, 0x00, 0x00}},
        {{BandwidthMeasureResults{2, RDP_BW_RESULTS_CONNECT_TIME, 10, 300}},
         {0x0E, 0x01, 0x02, 0x00, 0x03, 0x00, 10, 0, 0, 0, 0x2C, 0x01, 0, 0}},
        {{NetworkCharacteristicsSync{3, 1000, 20}},
         {0x0E, 0x01, 0x03, 0x00, 0x18, 0x00, 0xE8, 0x03, 0, 0, 20, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto b = core::encode_vec(c.response);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, c.bytes);
        auto back = core::decode<AutoDetectResponse>(c.bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.response);
    }
    Vec small(5);
    core::WriteCursor w{small};
    EXPECT_FALSE(AutoDetectResponse{RttResponse{1}}.encode(w));
}

}  // namespace
}  // namespace tessel::pdu::autodetect
