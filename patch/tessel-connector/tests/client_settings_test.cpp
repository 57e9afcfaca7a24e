#include "tessel/connector/client_settings.hpp"

#include <gtest/gtest.h>

#include "support/test_config.hpp"
#include "tessel/core/codec.hpp"

namespace tessel::connector {
namespace {

using namespace testing;  // NOLINT: test helpers
namespace rdp = pdu::rdp;

struct DepthCase {
    std::optional<std::uint32_t> depth;  // nullopt: no bitmap configuration
    std::uint16_t supported, early;
};

TEST(ClientGccBlocks, ColourDepthDecidesTheDepthFlags) {
    const DepthCase cases[] = {
        {std::nullopt, 0x000A, 0x096B}, {32, 0x000A, 0x096B}, {24, 0x0001, 0x0969},
        {16, 0x0002, 0x0969},           {15, 0x0004, 0x0969},
    };
    for (const auto& c : cases) {
        Config cfg = test_config();
        if (c.depth) cfg.bitmap = BitmapConfig{false, *c.depth, {}};
        auto b = build_client_gcc_blocks(cfg, 1, {});
        ASSERT_TRUE(b);
        EXPECT_EQ(b->core.optional_data.supported_color_depths, c.supported);
        EXPECT_EQ(b->core.optional_data.early_capability_flags, c.early);
        EXPECT_EQ(b->core.optional_data.server_selected_protocol, 1u);
        EXPECT_FALSE(b->network);
        EXPECT_FALSE(b->multi_transport_channel);
    }
    Config bad = test_config();
    bad.bitmap = BitmapConfig{false, 8, {}};
    auto r = build_client_gcc_blocks(bad, 1, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[create gcc blocks] reason: unsupported color depth: 8");
}

TEST(ClientGccBlocks, OrientationAndScaleFactors) {
    struct Case {
        DesktopSize size;
        std::uint32_t scale;
        std::uint16_t orientation;
        std::uint32_t device;
    };
    const Case cases[] = {{{1024, 768}, 100, 0, 100},
                          {{768, 1024}, 500, 90, 100},
                          {{800, 800}, 99, 90, 0},
                          {{1024, 768}, 501, 0, 0}};
    for (const auto& c : cases) {
        Config cfg = test_config();
        cfg.desktop_size = c.size;
        cfg.desktop_scale_factor = c.scale;
        auto b = build_client_gcc_blocks(cfg, 1, {});
        ASSERT_TRUE(b);
        EXPECT_EQ(b->core.optional_data.desktop_orientation, c.orientation);
        EXPECT_EQ(b->core.optional_data.desktop_scale_factor, c.scale);
        EXPECT_EQ(b->core.optional_data.device_scale_factor, c.device);
    }
}

TEST(ClientGccBlocks, ChannelsAndMultitransportBlocks) {
    Config cfg = test_config();
    cfg.multitransport_flags = pdu::gcc::MultiTransportFlags{0x101};
    auto b = build_client_gcc_blocks(cfg, 1, two_channels());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->network);
    ASSERT_EQ(b->network->channels.size(), 2u);
    EXPECT_EQ(pdu::gcc::channel_name_text(b->network->channels[0].name), "cliprdr");
    EXPECT_EQ(pdu::gcc::channel_name_text(b->network->channels[1].name), "rdpsnd");
    EXPECT_EQ(b->network->channels[0].options, 0u);
    ASSERT_TRUE(b->multi_transport_channel);
    EXPECT_EQ(b->multi_transport_channel->flags.bits, 0x101u);
    auto ci = build_connect_initial(std::move(*b));
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->target_parameters, pdu::mcs::DomainParameters::target());
}

struct InfoCase {
    const char* name;
    void (*tweak)(Config&);
    std::uint32_t wire_flags;
    const char* username;
    const char* address;
    rdp::AddressFamily family;
};

TEST(ClientInfo, FlagsAndStringsFollowTheConfiguration) {
    const InfoCase cases[] = {
        {"plain", [](Config&) {}, 0x00430173, "tester", "10.1.2.3", rdp::AddressFamily::INet},
        {"autologon", [](Config& c) { c.autologon = true; }, 0x0043017B, "tester", "10.1.2.3",
         rdp::AddressFamily::INet},
        {"no audio", [](Config& c) { c.enable_audio_playback = false; }, 0x004B0173, "tester",
         "10.1.2.3", rdp::AddressFamily::INet},
        {"smart card",
         [](Config& c) { c.credentials = SmartCard{core::SecretString{"4321"}, std::nullopt}; },
         0x00470173, "", "10.1.2.3", rdp::AddressFamily::INet},
        {"compression Rdp61", [](Config& c) { c.compression_type = rdp::CompressionType::Rdp61; },
         0x00430173 + 0x80 + (3u << 9), "tester", "10.1.2.3", rdp::AddressFamily::INet},
        {"IPv6", [](Config&) {}, 0x00430173, "tester", "fe80::1", rdp::AddressFamily::INet6},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        Config cfg = test_config();
        c.tweak(cfg);
        const auto pdu = build_client_info(cfg, c.address);
        EXPECT_EQ(pdu.client_info.wire_flags(), c.wire_flags) << c.name;
        EXPECT_EQ(pdu.client_info.credentials.username, c.username) << c.name;
        EXPECT_EQ(pdu.client_info.extra_info.address, c.address) << c.name;
        EXPECT_EQ(pdu.client_info.extra_info.address_family, c.family) << c.name;
        EXPECT_EQ(pdu.client_info.credentials.password.expose(), cfg.credentials.secret().expose())
            << c.name;
        EXPECT_EQ(pdu.security_header.flags, rdp::SecurityFlags::INFO_PKT);
        EXPECT_EQ(pdu.to_string().find(cfg.credentials.secret().expose()), std::string::npos)
            << c.name;
        auto bytes = core::encode_vec(pdu);
        ASSERT_TRUE(bytes) << c.name;
        EXPECT_EQ(bytes->size(), pdu.size());
    }
    EXPECT_EQ(logs.messages(LogLevel::Info),
              std::vector<std::string>{"Advertising bulk compression in Client Info PDU"});
}

}  // namespace
}  // namespace tessel::connector
