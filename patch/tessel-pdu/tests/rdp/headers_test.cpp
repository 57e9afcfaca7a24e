// Share Control / Share Data headers with the finalization PDUs, Demand and Confirm Active,
// Deactivate All; whole frames as the client sends them.
#include "tessel/pdu/rdp/headers.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/error_info.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu::rdp {
namespace {

using pdu::testing::hex;

ShareControlPdu data(ShareDataPdu pdu, StreamPriority stream = StreamPriority::Low) {
    return ShareDataHeader{std::move(pdu), stream, {}, CompressionType::K8};
}

// The user data of a whole client frame (after the Send Data Request header).
std::vector<std::uint8_t> user_data_of(const core::WriteBuf& buf) {
    auto sdr = core::decode<x224::X224<mcs::SendDataRequest>>(buf.filled());
    EXPECT_TRUE(sdr.has_value());
    if (!sdr) return {};
    return {sdr->pdu.user_data.begin(), sdr->pdu.user_data.end()};
}

TEST(ShareControl, FinalizationFramesMatchTheExamples) {
    struct Case {
        const char* name;
        ShareControlPdu pdu;
        const char* frame;
    };
    const Case cases[] = {
        {"synchronize", data(ShareDataPdu{SynchronizePdu{1002}}),
         "03 00 00 24 02 f0 80 64 00 06 03 eb 70 16 16 00 17 00 ef 03 ea 03 01 00 00 01 08 00 1f "
         "00 "
         "00 00 01 00 ea 03"},
        {"control cooperate", data(ShareDataPdu{ControlPdu{ControlAction::Cooperate, 0, 0}}),
         "03 00 00 28 02 f0 80 64 00 06 03 eb 70 1a 1a 00 17 00 ef 03 ea 03 01 00 00 01 0c 00 14 "
         "00 "
         "00 00 04 00 00 00 00 00 00 00"},
        {"control request", data(ShareDataPdu{ControlPdu{ControlAction::RequestControl, 0, 0}}),
         "03 00 00 28 02 f0 80 64 00 06 03 eb 70 1a 1a 00 17 00 ef 03 ea 03 01 00 00 01 0c 00 14 "
         "00 "
         "00 00 01 00 00 00 00 00 00 00"},
        {"font list", data(ShareDataPdu::font_list(FontPdu{0, 0, 3, 50})),
         "03 00 00 28 02 f0 80 64 00 06 03 eb 70 1a 1a 00 17 00 ef 03 ea 03 01 00 00 01 0c 00 27 "
         "00 "
         "00 00 00 00 00 00 03 00 32 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::WriteBuf buf;
        auto n = encode_share_control(1007, 1003, 0x000103EA, c.pdu, buf);
        ASSERT_TRUE(n.has_value()) << n.error();
        const auto want = hex(c.frame);
        EXPECT_EQ(*n, want.size());
        EXPECT_EQ(std::vector<std::uint8_t>(buf.filled().begin(), buf.filled().end()), want);

        // The server's view of the same bytes.
        const auto user = user_data_of(buf);
        core::ReadCursor cur{user};
        auto back = ShareControlHeader::decode(cur);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->pdu_source, 1007);
        EXPECT_EQ(back->share_id, 0x000103EAu);
        ASSERT_TRUE(std::holds_alternative<ShareDataHeader>(back->pdu));
        EXPECT_EQ(std::get<ShareDataHeader>(back->pdu).pdu.name(),
                  std::get<ShareDataHeader>(c.pdu).pdu.name());
        pdu::testing::expect_truncations_fail_and_flips_survive(
            user, [](core::ReadCursor& r) { return ShareControlHeader::decode(r); });
    }
}

TEST(ShareControl, DemandActiveConfirmActiveDeactivateRoundTrip) {
    std::vector<CapabilitySet> sets = {
        {GeneralCapability{MajorPlatformType::UNIX, 0, 0x0200, 0x0401, false, false}},
        {BitmapCapability{32, 1024, 768, true, 0x08}},
        {OrderCapability{}},
        {MultifragmentUpdateCapability{8'388'608}},
        {VirtualChannelCapability{0, 1600}},
        {UnknownCapability{0x0042, {1, 2, 3}}},
    };
    const ShareControlPdu pdus[] = {
        ServerDemandActive{{'R', 'D', 'P', 0}, sets, 7},
        ClientConfirmActive{0x03EA, {'T', 'E', 'S', 'S', 'E', 'L'}, sets},
        ServerDeactivateAll{{0}},
    };
    for (const auto& p : pdus) {
        SCOPED_TRACE(p.index());
        const ShareControlHeader h{p, 1002, 0x1234};
        auto bytes = core::encode_vec(h);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(bytes->size(), h.size());
        EXPECT_EQ((*bytes)[0] | ((*bytes)[1] << 8), static_cast<int>(h.size()));  // totalLength
        auto back = core::decode<ShareControlHeader>(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->pdu.index(), p.index());
        if (const auto* da = std::get_if<ServerDemandActive>(&back->pdu)) {
            EXPECT_EQ(*da, std::get<ServerDemandActive>(p));
        }
        if (const auto* ca = std::get_if<ClientConfirmActive>(&back->pdu)) {
            EXPECT_EQ(*ca, std::get<ClientConfirmActive>(p));
        }
    }
}

TEST(ShareControl, DeactivateAllWithoutShareIdAsXrdpSendsIt) {
    // Recorded from xrdp answering a monitor layout: the header alone, 6 bytes.
    auto r = core::decode<ShareControlHeader>(hex("06 00 16 00 ed 03"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(std::holds_alternative<ServerDeactivateAll>(r->pdu));
    EXPECT_EQ(r->pdu_source, 0x03ED);
    EXPECT_EQ(r->share_id, 0u);
    // Only Deactivate All may leave the share ID out.
    auto demand = core::decode<ShareControlHeader>(hex("06 00 11 00 ed 03"));
    ASSERT_FALSE(demand.has_value());
    EXPECT_EQ(demand.error().to_string(),
              "[ShareControlHeader] invalid `totalLength`: shorter than the header");
}

TEST(ShareControl, DecodeErrors) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* error;
    };
    const Case cases[] = {
        {"unknown pdu type", "0a 00 15 00 ea 03 00 00 00 00",
         "[ShareControlHeader] invalid `pduType`: unexpected share control PDU type"},
        {"total beyond input", "20 00 17 00 ea 03 00 00 00 00",
         "[ShareControlHeader] not enough bytes provided to decode: received 10 bytes, expected "
         "32 bytes"},
        {"bad control action",
         "1a 00 17 00 ea 03 00 00 00 00 00 01 0c 00 14 00 00 00 07 00 00 00 00 00 00 00",
         "[ControlPdu] invalid `action`: invalid control action"},
        {"bad font flags",
         "1a 00 17 00 ea 03 00 00 00 00 00 01 0c 00 28 00 00 00 00 00 00 00 04 00 04 00",
         "[FontPdu] invalid `listFlags`: invalid sequence flags"},
        {"bad sync type", "16 00 17 00 ea 03 00 00 00 00 00 01 08 00 1f 00 00 00 02 00 ea 03",
         "[SynchronizePdu] invalid `messageType`: invalid message type"},
        {"unknown pduType2", "12 00 17 00 ea 03 00 00 00 00 00 01 04 00 77 00 00 00",
         "[ShareDataHeader] invalid `pduType2`: unknown share data PDU type"},
        {"compressed body", "12 00 17 00 ea 03 00 00 00 00 00 01 04 00 02 21 00 00",
         "[ShareDataHeader] other (Compression is not implemented)"},
        {"capability set too long",
         "1c 00 11 00 ea 03 00 00 00 00 00 00 0a 00 01 00 00 00 01 00 40 00 00 00 00 00 00 00",
         "[CapabilitySet] invalid `lengthCapability`: invalid capability set length"},
        {"general set too short",
         "1c 00 11 00 ea 03 00 00 00 00 00 00 0a 00 01 00 00 00 01 00 06 00 00 00 00 00 00 00",
         "[GeneralCapability] not enough bytes provided to decode: received 2 bytes, expected 20 "
         "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = core::decode<ShareControlHeader>(hex(c.bytes));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(ShareControl, SetErrorInfoAndOtherServerPdus) {
    struct Case {
        const char* bytes;
        const char* name;
    };
    const Case cases[] = {
        {"16 00 17 00 ea 03 00 00 00 00 00 01 08 00 2f 00 00 00 03 00 00 00",
         "Server Set Error Info PDU"},
        {"14 00 17 00 ea 03 00 00 00 00 00 01 06 00 02 00 00 00 aa bb", "Update PDU"},
        {"16 00 17 00 ea 03 00 00 00 00 00 01 08 00 28 00 00 00 00 00 00 00 03 00 04 00",
         "Font Map PDU"},
        {"12 00 17 00 ea 03 00 00 00 00 00 01 04 00 24 00 00 00", "Shutdown Request PDU"},
        {"12 00 17 00 ea 03 00 00 00 00 00 01 04 00 25 00 00 00", "Shutdown Denied PDU"},
        {"16 00 17 00 ea 03 00 00 00 00 00 01 08 00 26 00 00 00 02 00 00 00",
         "Save session info PDU"},
        {"18 00 17 00 ea 03 00 00 00 00 00 01 0a 00 3b 00 00 00 06 00 01 00 01 10",
         "Auto-Detect Request PDU"},
        {"16 00 17 00 ea 03 00 00 00 00 00 01 08 00 38 00 00 00 07 00 00 00",
         "Frame Acknowledge PDU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = hex(c.bytes);
        bytes[0] = static_cast<std::uint8_t>(bytes.size());
        auto r = core::decode<ShareControlHeader>(bytes);
        ASSERT_TRUE(r.has_value()) << r.error();
        const auto& d = std::get<ShareDataHeader>(r->pdu);
        EXPECT_EQ(d.pdu.name(), c.name);
    }
    EXPECT_EQ(
        ErrorInfo::description(3),
        "[Protocol independent code]: The idle session limit timer on the server has elapsed");
    EXPECT_EQ(ErrorInfo::description(0x0102),
              "[Protocol independent licensing code]: There are no Client Access Licenses "
              "available for the target remote computer");
    EXPECT_EQ(ErrorInfo::description(0x10C9),
              "[RDP specific code]: Unknown pduType2 field in a received Share Data Header");
    EXPECT_EQ(ErrorInfo::description(0x00FF),
              "[Protocol independent code]: unknown code 0x000000ff");
    EXPECT_EQ(ErrorInfo::description(0x12345678), "[Custom code]: unknown code 0x12345678");
}

TEST(ShareControl, EncodeRefusals) {
    core::WriteBuf buf;
    ShareDataHeader compressed{ShareDataPdu{SynchronizePdu{1}},
                               StreamPriority::Low,
                               {CompressionFlags::COMPRESSED},
                               CompressionType::K8};
    auto e = encode_share_control(1007, 1003, 1, compressed, buf);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), "[ShareDataHeader] other (Compression is not implemented)");
    EXPECT_TRUE(buf.is_empty());

    auto low = encode_share_control(1000, 1003, 1, data(ShareDataPdu{SynchronizePdu{1}}), buf);
    ASSERT_FALSE(low.has_value());
    EXPECT_EQ(low.error().to_string(),
              "[SendDataRequest] invalid `initiator`: initiator ID must be above 1000");

    // A PDU that a send-data length cannot carry.
    std::vector<std::uint8_t> big(40'000);
    auto too_big = encode_send_data_request(1007, 1003, big, buf);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().to_string(),
              "[SendDataRequest] invalid `userDataLength`: too many elements");
}

}  // namespace
}  // namespace tessel::pdu::rdp
