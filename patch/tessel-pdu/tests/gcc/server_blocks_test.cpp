// Server GCC blocks inside the MCS Connect-Response.
#include "tessel/pdu/gcc/server_blocks.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

using testing::hex;

const char* const kBlocks =
    "01 0c 10 00 04 00 08 00 0b 00 00 00 01 00 00 00"  // core: requested 0x0B, early 0x01
    "03 0c 10 00 eb 03 03 00 ec 03 ed 03 ee 03 00 00"  // network: 1003; 1004..1006, pad
    "02 0c 0c 00 00 00 00 00 00 00 00 00";             // security: none

std::vector<std::uint8_t> response_frame(std::string_view blocks_hex, std::uint8_t blocks_len) {
    const auto blocks = hex(blocks_hex);
    const std::uint8_t gcc_pdu = static_cast<std::uint8_t>(13 + 1 + blocks.size());
    const std::uint8_t gcc_total = static_cast<std::uint8_t>(7 + 1 + gcc_pdu);
    const std::uint8_t content = static_cast<std::uint8_t>(3 + 3 + 27 + 2 + gcc_total);
    std::vector<std::uint8_t> f = hex("03 00 00 00 02 f0 80 7f 66");
    f.push_back(content);
    f = testing::concat(f, hex("0a 01 00 02 01 00 30 19 02 01 22 02 01 03 02 01 00 02 01 01 02 01 "
                               "00 02 01 01 02 02 ff f8 02 01 02 04"));
    f.push_back(gcc_total);
    f = testing::concat(f, hex("00 05 00 14 7c 00 01"));
    f.push_back(gcc_pdu);
    f = testing::concat(f, hex("14 00 01 01 01 00 01 c0 00 4d 63 44 6e"));
    f.push_back(blocks_len);
    f = testing::concat(f, blocks);
    f[3] = static_cast<std::uint8_t>(f.size());
    return f;
}

mcs::ConnectResponse expected_response() {
    mcs::ConnectResponse r{0, 0, {34, 3, 0, 1, 0, 1, 0xFFF8, 2}, {}};
    r.conference_create_response.user_id = 1002;
    auto& b = r.conference_create_response.gcc_blocks;
    b.core = {0x00080004, 0x0B, 0x01};
    b.network = {1003, {1004, 1005, 1006}};
    return r;
}

TEST(ServerGccBlocks, ConnectResponseRoundTrip) {
    const auto frame = response_frame(kBlocks, 44);
    const x224::X224<mcs::ConnectResponse> want{expected_response()};
    EXPECT_EQ(want.size(), frame.size());
    auto bytes = core::encode_vec(want);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, frame);

    auto got = core::decode<x224::X224<mcs::ConnectResponse>>(frame);
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto& b = got->pdu.conference_create_response.gcc_blocks;
    EXPECT_EQ(b.core, want.pdu.conference_create_response.gcc_blocks.core);
    EXPECT_EQ(b.network, want.pdu.conference_create_response.gcc_blocks.network);
    EXPECT_TRUE(b.security.is_no_security());
    EXPECT_FALSE(b.message_channel.has_value());
    testing::expect_truncations_fail_and_flips_survive(
        frame, [](core::ReadCursor& c) { return x224::X224<mcs::ConnectResponse>::decode(c); });
}

TEST(ServerGccBlocks, BlockVariants) {
    struct Case {
        const char* name;
        std::string blocks;
        std::string expect;  // "ok ..." summary or the error text
    };
    const std::string core_net =
        "01 0c 08 00 04 00 08 00"   // core with version only
        "03 0c 08 00 eb 03 00 00";  // network: no channels
    const Case cases[] = {
        {"version-only core, message and multitransport blocks",
         core_net + "02 0c 0c 00 00 00 00 00 00 00 00 00 04 0c 06 00 ef 03 08 0c 08 00 01 01 00 00",
         "ok early=none msg=1007 mt=0x101 cert=0"},
        {"security with certificate",
         core_net + "02 0c 17 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 aa bb cc",
         "ok early=none msg=- mt=- cert=3"},
        {"random of wrong length",
         core_net + "02 0c 14 00 01 00 00 00 02 00 00 00 04 00 00 00 00 00 00 00",
         "[ServerSecurityData] invalid `serverRandomLen`: invalid server random length"},
        {"certificate beyond block",
         core_net + "02 0c 14 00 00 00 00 00 00 00 00 00 00 00 00 00 09 00 00 00",
         "[ServerSecurityData] invalid `serverCertLen`: invalid server certificate length"},
        {"no network block", "01 0c 08 00 04 00 08 00 02 0c 0c 00 00 00 00 00 00 00 00 00",
         "[ServerGccBlocks] invalid `network`: missing block"},
        {"block length beyond data", core_net + "02 0c 40 00 00 00 00 00",
         "[ServerGccBlocks] invalid `length`: invalid block length"},
        {"too many channel ids", "01 0c 08 00 04 00 08 00 03 0c 08 00 eb 03 20 00",
         "[ServerNetworkData] invalid `channelCount`: too many channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blocks = hex(c.blocks);
        core::ReadCursor cur{blocks};
        auto r = gcc::ServerGccBlocks::decode(cur);
        std::string got;
        if (r) {
            got = "ok early=" +
                  (r->core.early_capability_flags ? std::to_string(*r->core.early_capability_flags)
                                                  : std::string("none")) +
                  " msg=" +
                  (r->message_channel ? std::to_string(r->message_channel->mcs_message_channel_id)
                                      : std::string("-"));
            char mt[16] = "-";
            if (r->multi_transport_channel)
                std::snprintf(mt, sizeof mt, "0x%x", r->multi_transport_channel->flags.bits);
            got += std::string(" mt=") + mt +
                   " cert=" + std::to_string(r->security.server_cert.size());
            // What decodes also re-encodes to exactly size() bytes.
            auto again = core::encode_vec(*r);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->size(), r->size());
        } else {
            got = r.error().to_string();
        }
        EXPECT_EQ(got, c.expect);
    }
}

TEST(ServerGccBlocks, RefusedConnectResponse) {
    auto frame = response_frame(kBlocks, 44);
    frame[12] = 0x0E;  // result rt-unspecified-failure
    auto r = core::decode<x224::X224<mcs::ConnectResponse>>(frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "[ConnectResponse] invalid `result`: connection refused");
}

}  // namespace
}  // namespace tessel::pdu
