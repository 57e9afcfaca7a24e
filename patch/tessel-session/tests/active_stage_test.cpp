// The active stage's X.224 path: share data kinds, disconnects, multitransport offers,
// auto-detect answers, slow-path updates and static-channel chunks, all from in-memory frames.
#include "tessel/session/active_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "frames.hpp"
#include "log_capture.hpp"
#include "tessel/pdu/rdp/error_info.hpp"

namespace tessel::session {
namespace {

using namespace testing;
namespace so = stage_output;

class Stage : public ::testing::Test {
  protected:
    std::expected<std::vector<StageOutput>, SessionError> x224(const Buf& frame) {
        return stage.process(image, FrameAction::X224, frame);
    }
    std::vector<Buf> seen;
    ActiveStage stage{stage_result(&seen)};
    DecodedImage image{ImagePixelFormat::Rgba, 64, 64};
};

TEST_F(Stage, SetErrorInfoTerminatesOnlyForARealCode) {
    Buf zero, one;
    put32(zero, 0);
    put32(one, 1);
    auto none = x224(share_data(0x2F, zero));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    auto out = x224(share_data(0x2F, one));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(std::get<so::Terminate>((*out)[0]).reason.to_string(),
              pdu::rdp::ErrorInfo::description(1));
}

TEST_F(Stage, ShutdownDeniedAnswersWithAnUltimatumAndEnds) {
    auto out = x224(share_data(0x25, {}));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    const auto& frame = std::get<so::ResponseFrame>((*out)[0]).bytes;
    auto decoded = core::decode<pdu::x224::X224<pdu::mcs::McsMessage>>(frame);
    ASSERT_TRUE(decoded);
    const auto* u = std::get_if<pdu::mcs::DisconnectProviderUltimatum>(&decoded->pdu.msg);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, pdu::mcs::DisconnectReason::UserRequested);
    EXPECT_EQ(std::get<so::Terminate>((*out)[1]).reason, DisconnectReason::user_initiated());
}

TEST_F(Stage, ServerUltimatumTerminatesWithItsReason) {
    using R = pdu::mcs::DisconnectReason;
    const std::pair<R, std::string> cases[] = {
        {R::DomainDisconnected, "domain disconnected"},
        {R::ProviderInitiated, "server initiated disconnect"},
        {R::TokenPurged, "token purged"},
        {R::UserRequested, "user initiated disconnect"},
        {R::ChannelPurged, "channel purged"},
    };
    for (const auto& [reason, text] : cases) {
        SCOPED_TRACE(text);
        pdu::x224::X224<pdu::mcs::McsMessage> f{
            pdu::mcs::McsMessage{pdu::mcs::DisconnectProviderUltimatum{reason}}};
        auto out = x224(*core::encode_vec(f));
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ(std::get<so::Terminate>((*out)[0]).reason.to_string(), text);
    }
}

TEST_F(Stage, UnhandledShareDataKindsAreErrorsNamingThem) {
    const std::pair<std::uint8_t, std::string> cases[] = {{0x22, "Play Sound PDU"},
                                                          {0x1F, "Synchronize PDU"}};
    for (const auto& [type, name] : cases) {
        SCOPED_TRACE(name);
        Buf body(type == 0x1F ? 4 : 8, 0);
        if (type == 0x1F) body[0] = 1;
        auto r = x224(share_data(type, body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "[IO channel] reason: unhandled PDU: " + name);
    }
}

TEST_F(Stage, MultitransportRequestNeedsTwentyEightBytesAndAKnownProtocol) {
    const auto request = [](std::size_t size, std::uint16_t protocol) {
        Buf b;
        put16(b, 0x0002);  // SEC_TRANSPORT_REQ
        put16(b, 0);
        put32(b, 0x11223344);
        put16(b, protocol);
        put16(b, 0);
        for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(i));
        b.resize(size);
        return mcs_frame(IO_CHANNEL, b);
    };
    auto ok = x224(request(28, 2));
    ASSERT_TRUE(ok) << ok.error();
    const auto& m = std::get<so::MultitransportRequest>(ok->at(0)).pdu;
    EXPECT_EQ(m.request_id, 0x11223344u);
    EXPECT_EQ(m.requested_protocol, 2);
    EXPECT_EQ(m.security_cookie[15], 15);

    for (auto [size, protocol] : {std::pair{27, 2}, std::pair{28, 3}}) {
        SCOPED_TRACE(size);
        auto r =
            x224(request(static_cast<std::size_t>(size), static_cast<std::uint16_t>(protocol)));
        ASSERT_FALSE(r);  // read as a share control PDU instead
        EXPECT_EQ(r.error().kind(), ActiveSessionErrorKind::Decode);
        EXPECT_EQ(r.error().context(), "decode error");
    }
}

TEST_F(Stage, RttRequestIsAnsweredWithItsSequenceNumber) {
    Buf rtt{0x06, 0x00};
    put16(rtt, 7);
    put16(rtt, 0x0001);
    auto out = x224(share_data(0x3B, rtt));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 1u);
    const auto& frame = std::get<so::ResponseFrame>((*out)[0]).bytes;
    const Buf tail{0x06, 0x01, 0x07, 0x00, 0x00, 0x00};
    ASSERT_GE(frame.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), frame.end() - 6));
}

TEST_F(Stage, DeactivateAllHandsOutARestartedActivation) {
    Buf body;
    put16(body, 13);
    put16(body, 0x16);
    put16(body, 1002);
    put32(body, SHARE_ID);
    put16(body, 1);
    body.push_back(0);
    auto out = x224(mcs_frame(IO_CHANNEL, body));
    ASSERT_TRUE(out) << out.error();
    const auto& d = std::get<so::DeactivateAll>(out->at(0));
    ASSERT_TRUE(d.sequence);
    EXPECT_EQ(d.sequence->state_name(), "CapabilitiesExchange");
}

TEST_F(Stage, StaticChannelMessagesAreJoinedFromTheirChunks) {
    const auto chunk = [](std::uint32_t flags, std::string_view data) {
        Buf b;
        put32(b, 9);
        put32(b, flags);
        b.insert(b.end(), data.begin(), data.end());
        return mcs_frame(CLIP_CHANNEL, b);
    };
    for (const auto& [flags, data] :
         {std::pair{1u, "abc"}, std::pair{0u, "def"}, std::pair{2u, "ghi"}}) {
        auto out = x224(chunk(flags, data));
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), 1u);
        EXPECT_TRUE(std::get<so::ResponseFrame>((*out)[0]).bytes.empty());
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::string(seen[0].begin(), seen[0].end()), "abcdefghi");

    auto unknown = x224(mcs_frame(1999, Buf(8, 0)));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "[X224] reason: unexpected channel received: ID 1999");
    auto short_chunk = x224(mcs_frame(CLIP_CHANNEL, Buf(5, 0)));
    ASSERT_FALSE(short_chunk);
    EXPECT_EQ(short_chunk.error().to_string(), "[payload error] PDU error");
}

TEST_F(Stage, SlowPathPointerAndGraphicsUpdates) {
    const auto pointer = [](std::uint16_t type, std::uint32_t system) {
        Buf b;
        put16(b, type);
        put16(b, 0);
        put32(b, system);
        return share_data(0x1B, b);
    };
    auto def = x224(pointer(1, 0x7F00));
    ASSERT_TRUE(def) << def.error();
    ASSERT_EQ(def->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<so::PointerDefault>((*def)[0]));
    auto bad = x224(pointer(1, 0x7F01));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ActiveSessionErrorKind::Decode);
    ASSERT_NE(bad.error().source_as<core::DecodeError>(), nullptr);

    Warnings warnings;
    Buf palette, orders;
    put16(palette, 2);
    put16(orders, 0);
    auto p = x224(share_data(0x02, palette));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
    auto o = x224(share_data(0x02, orders));
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->empty());
    EXPECT_EQ(warnings.messages(),
              std::vector<std::string>{"Slow-path palette update not supported (8bpp)"});

    // A bitmap update: one 24-bit pixel.
    Buf bitmap;
    put16(bitmap, 1);
    put16(bitmap, 1);
    for (std::uint16_t v : {2, 3, 2, 3, 1, 1, 24, 0, 4}) put16(bitmap, v);
    bitmap.insert(bitmap.end(), {10, 20, 30, 0});
    auto g = x224(share_data(0x02, bitmap));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(std::get<so::GraphicsUpdate>(g->at(0)).rect, (InclusiveRectangle{2, 3, 2, 3}));
    EXPECT_EQ(image.data()[(3 * 64 + 2) * 4], 30);
}

TEST_F(Stage, ShutdownRequestIsOneFrame) {
    auto out = stage.encode_shutdown_request();
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 1u);
    const auto& bytes = std::get<so::ResponseFrame>((*out)[0]).bytes;
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[bytes.size() - 4], 0x24);  // pduType2 Shutdown Request, no body
}

TEST(StageCreation, BulkDecompressorIsMadeForACompressionType) {
    std::vector<std::string> infos;
    auto prev = core::set_log_sink([&](const core::LogRecord& r) {
        if (r.level == core::LogLevel::Info) infos.emplace_back(r.message);
    });
    ActiveStage with{stage_result(nullptr, pdu::rdp::CompressionType::K64)};
    ActiveStage without{stage_result()};
    core::set_log_sink(std::move(prev));
    EXPECT_TRUE(with.fast_path().decompressor().has_value());
    EXPECT_FALSE(without.fast_path().decompressor().has_value());
    EXPECT_EQ(infos, std::vector<std::string>{"Bulk decompressor initialized for FastPath"});
}

}  // namespace
}  // namespace tessel::session
