// Capability sets: exact bytes of the client's sets, round trips of every set type, and the
// codec list.
#include "tessel/pdu/rdp/capability_sets.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/core/codec.hpp"

namespace tessel::pdu::rdp {
namespace {

using pdu::testing::hex;

TEST(CapabilitySets, ClientSetBytes) {
    struct Case {
        const char* name;
        CapabilitySet set;
        const char* bytes;
    };
    const Case cases[] = {
        {"general",
         {GeneralCapability{MajorPlatformType::UNIX, 0, 0, 0x0401, false, false}},
         "01 00 18 00 04 00 00 00 00 02 00 00 00 00 01 04 00 00 00 00 00 00 00 00"},
        {"bitmap",
         {BitmapCapability{32, 1024, 768, true, 0x08}},
         "02 00 1c 00 20 00 01 00 01 00 01 00 00 04 00 03 00 00 01 00 01 00 00 08 01 00 00 00"},
        {"pointer", {PointerCapability{32, 32}}, "08 00 0a 00 01 00 20 00 20 00"},
        {"virtual channel with chunk size",
         {VirtualChannelCapability{0, 0}},
         "14 00 0c 00 00 00 00 00 00 00 00 00"},
        {"virtual channel without",
         {VirtualChannelCapability{0, std::nullopt}},
         "14 00 08 00 00 00 00 00"},
        {"large pointer", {LargePointerCapability{3}}, "1b 00 06 00 03 00"},
        {"surface commands",
         {SurfaceCommandsCapability{0x52}},
         "1c 00 0c 00 52 00 00 00 00 00 00 00"},
        {"frame acknowledge", {FrameAcknowledgeCapability{20}}, "1e 00 08 00 14 00 00 00"},
        {"multifragment", {MultifragmentUpdateCapability{8'388'608}}, "1a 00 08 00 00 00 80 00"},
        {"brush", {BrushCapability{0}}, "0f 00 08 00 00 00 00 00"},
        {"sound", {SoundCapability{0}}, "0c 00 08 00 00 00 00 00"},
        {"offscreen", {OffscreenBitmapCacheCapability{}}, "11 00 0c 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = core::encode_vec(c.set);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, hex(c.bytes));
        EXPECT_EQ(c.set.size(), bytes->size());
    }
    // Fixed fields of the order and input sets.
    auto order = core::encode_vec(CapabilitySet{OrderCapability{0x000A, {}, 0, 0, 0}});
    ASSERT_TRUE(order.has_value());
    ASSERT_EQ(order->size(), 88u);
    EXPECT_EQ((*order)[24], 1);   // desktopSaveXGranularity
    EXPECT_EQ((*order)[26], 20);  // desktopSaveYGranularity
    EXPECT_EQ((*order)[30], 1);   // maximumOrderLevel
    EXPECT_EQ((*order)[34], 0x0A);
    auto input = core::encode_vec(CapabilitySet{
        InputCapability{0x017D, 0, gcc::KeyboardType::IbmEnhanced, 0, 12, "ime.dll"}});
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->size(), 88u);
    EXPECT_EQ(std::vector<std::uint8_t>(input->begin() + 24, input->begin() + 30),
              hex("69 00 6d 00 65 00"));
}

TEST(CapabilitySets, EveryTypeRoundTrips) {
    GlyphCacheCapability glyph;
    glyph.glyph_cache[9] = {64, 2048};
    glyph.frag_cache = 0x01000100;
    glyph.glyph_support_level = 3;
    DrawGdiPlusCapability gdip{1, 2, 3, {}};
    gdip.cache_properties[23] = 9;
    OrderCapability order{0x2A, {}, 2, 230400, 1252};
    order.order_support[31] = 1;
    const std::vector<CapabilitySet> sets = {
        {GeneralCapability{1, 3, 0x0200, 0x040D, true, true}},
        {BitmapCapability{16, 800, 600, false, 0x0E}},
        {order},
        {BitmapCacheCapability{{{{200, 256}, {600, 1024}, {1000, 4096}}}}},
        {BitmapCacheRev2Capability{3, 3, {{120, 120, 2553, 0, 0}}}},
        {PointerCapability{25, 25}},
        {SoundCapability{1}},
        {InputCapability{0x35, 0x409, gcc::KeyboardType::Japanese, 2, 12, "x"}},
        {BrushCapability{2}},
        {glyph},
        {OffscreenBitmapCacheCapability{true, 7680, 100}},
        {VirtualChannelCapability{1, 1600}},
        {ControlCapability{}},
        {WindowActivationCapability{1, 2, 3, 4}},
        {ShareCapability{1002}},
        {FontCapability{}},
        {BitmapCacheHostSupportCapability{1}},
        {DesktopCompositionCapability{1}},
        {MultifragmentUpdateCapability{0xFFFF}},
        {LargePointerCapability{1}},
        {SurfaceCommandsCapability{0x52}},
        {BitmapCodecs{{{GUID_NSCODEC, 1, {1, 1, 3}}}}},
        {FrameAcknowledgeCapability{2}},
        {ColorCacheCapability{6}},
        {DrawNineGridCacheCapability{2, 2560, 256}},
        {gdip},
        {RemoteProgramsCapability{3}},
        {WindowListCapability{2, 3, 12}},
        {UnknownCapability{0x00FE, {9, 9}}},
    };
    ASSERT_EQ(sets.size(), std::variant_size_v<decltype(CapabilitySet::value)>);
    for (const auto& s : sets) {
        SCOPED_TRACE(s.type());
        auto bytes = core::encode_vec(s);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(bytes->size(), s.size());
        auto back = core::decode<CapabilitySet>(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, s);
        // Every truncation fails cleanly and leaves the cursor where it was.
        for (std::size_t n = 0; n < bytes->size(); ++n) {
            core::ReadCursor c{core::Bytes(*bytes).first(n)};
            auto r = CapabilitySet::decode(c);
            if (!r) {
                EXPECT_EQ(c.pos(), 0u);
            }
        }
    }
}

TEST(CapabilitySets, ClientBitmapCodecsFromNames) {
    auto def = client_bitmap_codecs_from_names({});
    ASSERT_TRUE(def.has_value());
    ASSERT_EQ(def->codecs.size(), 1u);
    EXPECT_EQ(def->codecs[0].guid, GUID_REMOTEFX);
    EXPECT_EQ(def->codecs[0].properties.size(), 49u);
    auto same = client_bitmap_codecs_from_names({"remotefx"});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, *def);
    auto bytes = core::encode_vec(CapabilitySet{*def});
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 5), hex("1d 00 49 00 01"));

    auto bad = client_bitmap_codecs_from_names({"remotefx", "h263"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "[client_bitmap_codecs_from_names] unsupported codec (h263)");
}

}  // namespace
}  // namespace tessel::pdu::rdp
