// Client GCC blocks inside the MCS Connect-Initial: the public documents' example frame, the
// optional core fields, size limits.
#include "tessel/pdu/gcc/client_blocks.hpp"

#include <gtest/gtest.h>

#include "gcc/fixtures.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

using testing::hex;

gcc::ClientCoreData example_core() {
    gcc::ClientCoreData c;
    c.version = 0x00080004;
    c.desktop_width = 1280;
    c.desktop_height = 1024;
    c.color_depth = gcc::COLOR_DEPTH_8BPP;
    c.keyboard_layout = 0x409;
    c.client_build = 3790;
    c.client_name = "ELTONS-DEV2";
    c.keyboard_type = gcc::KeyboardType::IbmEnhanced;
    c.keyboard_subtype = 0;
    c.keyboard_functional_keys_count = 12;
    auto& o = c.optional_data;
    o.post_beta2_color_depth = gcc::COLOR_DEPTH_8BPP;
    o.client_product_id = 1;
    o.serial_number = 0;
    o.high_color_depth = 0x18;
    o.supported_color_depths = 0x07;
    o.early_capability_flags = 0x01;
    o.dig_product_id = "69712-783-0357974-42714";
    o.connection_type = 0;
    o.server_selected_protocol = 0;
    return c;
}

TEST(ClientGccBlocks, DecodesTheExampleConnectInitial) {
    const auto frame = testing::example_connect_initial_frame();
    auto ci = core::decode<x224::X224<mcs::ConnectInitial>>(frame);
    ASSERT_TRUE(ci.has_value()) << ci.error();
    EXPECT_EQ(ci->pdu.target_parameters, mcs::DomainParameters::target());
    EXPECT_EQ(ci->pdu.min_parameters, mcs::DomainParameters::min());
    EXPECT_EQ(ci->pdu.max_parameters.max_user_ids, 64535u);
    const auto& blocks = ci->pdu.conference_create_request.gcc_blocks();
    EXPECT_EQ(blocks.core, example_core());
    EXPECT_EQ(blocks.security.encryption_methods, 0x1Bu);
    ASSERT_TRUE(blocks.cluster.has_value());
    EXPECT_EQ(blocks.cluster->flags, 0x0Du);
    ASSERT_TRUE(blocks.network.has_value());
    ASSERT_EQ(blocks.network->channels.size(), 3u);
    EXPECT_EQ(gcc::channel_name_text(blocks.network->channels[1].name), "cliprdr");
    EXPECT_EQ(blocks.network->channels[1].options, 0xC0A00000u);

    // The encoder writes the same PDUs (its block order is core, security, network, cluster),
    // with the same MCS header bytes and exactly size() bytes.
    auto again = core::encode_vec(ci->pdu);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->size(), frame.size() - 7);
    EXPECT_EQ(std::vector<std::uint8_t>(again->begin(), again->begin() + 0x84 - 7),
              std::vector<std::uint8_t>(frame.begin() + 7, frame.begin() + 0x84));
    // The core block bytes match the example exactly.
    auto core_bytes = core::encode_vec(example_core());
    ASSERT_TRUE(core_bytes.has_value());
    EXPECT_EQ(*core_bytes,
              std::vector<std::uint8_t>(frame.begin() + 0x84, frame.begin() + 0x84 + 216));
}

TEST(ClientGccBlocks, OptionalCoreFieldsUpToTheLastPresent) {
    struct Case {
        const char* name;
        void (*set)(gcc::ClientCoreOptionalData&);
        std::size_t size;
    };
    const Case cases[] = {
        {"none", [](gcc::ClientCoreOptionalData&) {}, 132},
        {"first only", [](gcc::ClientCoreOptionalData& o) { o.post_beta2_color_depth = 1; }, 134},
        // A late field pulls in every field before it, written as zero.
        {"device scale only", [](gcc::ClientCoreOptionalData& o) { o.device_scale_factor = 100; },
         132 + 2 + 2 + 4 + 2 + 2 + 2 + 64 + 2 + 4 + 4 + 4 + 2 + 4 + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gcc::ClientCoreData core;
        c.set(core.optional_data);
        EXPECT_EQ(core.size(), c.size);
        auto bytes = core::encode_vec(core);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), c.size);
        core::ReadCursor cur{core::Bytes(*bytes).subspan(4)};
        auto back = gcc::ClientCoreData::decode_body(cur);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->optional_data.device_scale_factor, core.optional_data.device_scale_factor);
    }
}

TEST(ClientGccBlocks, LimitsAndErrors) {
    gcc::ClientGccBlocks blocks;
    blocks.network = gcc::ClientNetworkData{std::vector<gcc::ChannelDef>(32)};
    auto too_many = core::encode_vec(blocks);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().to_string(),
              "[ClientNetworkData] invalid `channelCount`: too many elements");

    auto bad_monitor =
        core::decode<gcc::Monitor>(hex("00000000 00000000 ff000000 ff000000 02000000"));
    ASSERT_FALSE(bad_monitor.has_value());
    EXPECT_EQ(
        bad_monitor.error().to_string(),
        "[<tessel_pdu::gcc::monitor_data::Monitor as tessel_core::decode::Decode<'_>>::decode] "
        "invalid `flags`: invalid monitor flags");
    auto short_monitor = core::decode<gcc::Monitor>(hex("00000000"));
    ASSERT_FALSE(short_monitor.has_value());
    EXPECT_EQ(std::get<core::NotEnoughBytes>(short_monitor.error().kind()),
              (core::NotEnoughBytes{4, 20}));

    testing::expect_truncations_fail_and_flips_survive(
        testing::example_connect_initial_frame(),
        [](core::ReadCursor& c) { return x224::X224<mcs::ConnectInitial>::decode(c); });
}

}  // namespace
}  // namespace tessel::pdu
