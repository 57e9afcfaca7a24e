// Progressive RemoteFX stream parsing: what a well-formed stream yields, and every refusal with
// its exact text (the whole stream is refused on the first fault).
#include "tessel/pdu/codecs/rfx_progressive.hpp"

#include <gtest/gtest.h>

#include "support/progressive_writer.hpp"

namespace tessel::pdu::codecs::rfx::progressive {
namespace {

using namespace tessel::testing;

constexpr std::string_view STREAM =
    "[tessel_pdu::codecs::rfx::progressive::decode_progressive_stream] ";
constexpr std::string_view REGION =
    "[<tessel_pdu::codecs::rfx::progressive::ProgressiveRegion as "
    "tessel_core::decode::Decode<'_>>::decode] ";

TEST(ProgressiveStream, AWellFormedStreamKeepsEveryBlockInOrder) {
    TileFields simple{.qy = 0, .qcb = 1, .qcr = 1, .x = 3, .y = 4, .flags = 1};
    simple.data = {ByteVec{1, 2}, ByteVec{3}, ByteVec{}};
    simple.tail = {9, 9};
    TileFields first{.x = 1, .quality = 0};
    TileFields upgrade{.y = 2, .quality = 255};
    RegionFields region{
        .rects = {{1, 2, 30, 40}, {100, 0, 5, 6}},
        .quants = {uniform_quant(6), QuantRecord{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        .quality = {QualityRecord{7, uniform_quant(1), uniform_quant(2), uniform_quant(3)}},
        .flags = 1,
        .tiles = {tile_simple(simple), tile_first(first),
                  tile_upgrade(upgrade, {ByteVec{1}, {2, 2}, {}, {3}, {}, {4}})}};
    const ByteVec data = concat({sync_block(), frame_begin_block(7, 1), context_block(1),
                                 region_block(region), frame_end_block(), ByteVec{1, 2, 3}});
    auto blocks = decode_progressive_stream(data);
    ASSERT_TRUE(blocks) << blocks.error().to_string();
    ASSERT_EQ(blocks->size(), 5u);
    EXPECT_EQ(std::get<ProgressiveFrameBegin>((*blocks)[1]).frame_index, 7u);
    EXPECT_EQ(std::get<ProgressiveContextPdu>((*blocks)[2]).flags, 1);
    const auto& r = std::get<ProgressiveRegion>((*blocks)[3]);
    EXPECT_EQ(r.flags, 1);
    ASSERT_EQ(r.rectangles.size(), 2u);
    EXPECT_EQ(r.rectangles[1], (RfxRectangle{100, 0, 5, 6}));
    ASSERT_EQ(r.quants.size(), 2u);
    EXPECT_EQ(r.quants[1].values, (std::array<std::uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(r.quality.size(), 1u);
    EXPECT_EQ(r.quality[0].quality, 7);
    EXPECT_EQ(r.quality[0].cr.values[9], 3);
    ASSERT_EQ(r.tiles.size(), 3u);
    const auto& s = std::get<TileSimple>(r.tiles[0]);
    EXPECT_EQ(s.x_idx, 3);
    EXPECT_EQ(s.y_idx, 4);
    EXPECT_EQ(s.flags, 1);
    EXPECT_EQ(ByteVec(s.y_data.begin(), s.y_data.end()), (ByteVec{1, 2}));
    EXPECT_TRUE(s.cr_data.empty());
    EXPECT_EQ(s.tail_data.size(), 2u);
    EXPECT_EQ(std::get<TileFirst>(r.tiles[1]).quality, 0);
    const auto& u = std::get<TileUpgrade>(r.tiles[2]);
    EXPECT_EQ(u.y_idx, 2);
    EXPECT_EQ(u.y_raw_data.size(), 2u);
    EXPECT_EQ(u.cr_raw_data[0], 4);
}

TEST(ProgressiveStream, ShortInputsAndTileDataSizeAreNotChecked) {
    for (const ByteVec& d : {ByteVec{}, ByteVec{1, 2, 3, 4, 5}}) {
        auto blocks = decode_progressive_stream(d);
        ASSERT_TRUE(blocks);
        EXPECT_TRUE(blocks->empty());
    }
    // A region declaring a tile-data size unlike its tiles' is accepted; so are 7 quants.
    RegionFields region{.quants = std::vector<QuantRecord>(7), .tiles = {tile_simple({})}};
    ByteVec block = region_block(region);
    block[6 + 8] = 0xFF;  // tileDataSize
    EXPECT_TRUE(decode_progressive_stream(block));
}

TEST(ProgressiveStream, FaultsAreRefusedWithTheirTexts) {
    const auto with_region = [](RegionFields r) { return region_block(r); };
    RegionFields eight_quants{.quants = std::vector<QuantRecord>(8)};
    RegionFields no_rects{.rects = {}};
    RegionFields tile32{.tile_size = 32};
    RegionFields quant_index{.quants = std::vector<QuantRecord>(2),
                             .tiles = {tile_simple({.qcr = 2})}};
    RegionFields wrong_tile{.tiles = {frame_end_block()}};
    RegionFields short_tile{.tiles = {progressive_block(0xCCC5, {}, 5)}};
    RegionFields long_tile{.tiles = {progressive_block(0xCCC5, ByteVec(16), 100)}};
    RegionFields short_tile_body{.tiles = {progressive_block(0xCCC6, ByteVec(16))}};
    RegionFields short_tile_data{.tiles = {[] {
                                     ByteVec t = tile_upgrade({}, {ByteVec{1}, {}, {}, {}, {}, {}});
                                     t.pop_back();
                                     t[2] = static_cast<std::uint8_t>(t.size());
                                     return t;
                                 }()}};
    RegionFields missing_rects{.rects = {{0, 0, 1, 1}, {0, 0, 1, 1}}};
    ByteVec truncated_rects = region_block(missing_rects);
    truncated_rects.resize(6 + 12 + 12);
    truncated_rects[2] = static_cast<std::uint8_t>(truncated_rects.size());
    struct Case {
        const char* name;
        ByteVec data;
        std::string error;
    };
    const Case cases[] = {
        {"unknown block type", progressive_block(0xCCC8, {}),
         "[<tessel_pdu::codecs::rfx::progressive::ProgressiveBlockHeader as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `blockType`: unknown progressive "
         "block type"},
        {"block length below the header", progressive_block(0xCCC2, {}, 5),
         std::string(STREAM) + "invalid `blockLen`: block length too small"},
        {"body past the end", progressive_block(0xCCC2, {}, 20),
         "[ProgressiveStream] not enough bytes provided to decode: received 0 bytes, expected 14 "
         "bytes"},
        {"sync of 13 bytes", progressive_block(0xCCC0, ByteVec(7, 0xFF)),
         std::string(STREAM) + "invalid `blockLen`: unexpected size for fixed-size block"},
        {"frame end with a body", progressive_block(0xCCC2, {0}),
         std::string(STREAM) + "invalid `blockLen`: unexpected size for fixed-size block"},
        {"sync magic", sync_block(0x12345678),
         "[<tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `magic`: invalid progressive sync "
         "magic"},
        {"sync version", sync_block(0xCACCACCA, 0x0200),
         "[<tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `version`: unsupported progressive "
         "version"},
        {"context of 32x32 tiles", context_block(0, 32),
         "[<tessel_pdu::codecs::rfx::progressive::ProgressiveContextPdu as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `tileSize`: only 64x64 tiles "
         "supported"},
        {"tile after frame begin", concat({frame_begin_block(), tile_simple({})}),
         std::string(STREAM) + "invalid `blockType`: tile block outside of region"},
        {"region under 12 bytes", progressive_block(0xCCC4, ByteVec(11)),
         "[ProgressiveRegion] not enough bytes provided to decode: received 11 bytes, expected "
         "12 bytes"},
        {"region of 32x32 tiles", with_region(tile32),
         std::string(REGION) + "invalid `tileSize`: only 64x64 tiles supported"},
        {"region without rectangles", with_region(no_rects),
         std::string(REGION) + "invalid `numRects`: region must contain at least one rectangle"},
        {"eight quants", with_region(eight_quants),
         std::string(REGION) + "invalid `numQuant`: quant count exceeds maximum of 7"},
        {"rectangles past the end", truncated_rects,
         "[ProgressiveRegion] not enough bytes provided to decode: received 12 bytes, expected "
         "16 bytes"},
        {"tile block length below the header", with_region(short_tile),
         std::string(REGION) + "invalid `blockLen`: tile block length too small"},
        {"tile body past the region", with_region(long_tile),
         "[ProgressiveRegion] not enough bytes provided to decode: received 16 bytes, expected "
         "94 bytes"},
        {"other block inside a region", with_region(wrong_tile),
         std::string(REGION) + "invalid `blockType`: expected tile block inside region"},
        {"first tile fixed part", with_region(short_tile_body),
         "[TileFirst] not enough bytes provided to decode: received 16 bytes, expected 17 bytes"},
        {"upgrade tile data", with_region(short_tile_data),
         "[TileUpgrade] not enough bytes provided to decode: received 0 bytes, expected 1 bytes"},
        {"quant index out of range", with_region(quant_index),
         std::string(REGION) + "invalid `quantIdx`: tile quant index out of range"},
        {"good block, then a bad one", concat({sync_block(), progressive_block(0xCCC2, {}, 3)}),
         std::string(STREAM) + "invalid `blockLen`: block length too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto blocks = decode_progressive_stream(c.data);
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error().to_string(), c.error);
    }
}

TEST(ProgressiveStream, HugeCountsCostNoMemoryBeforeTheBytesAreThere) {
    // 65,535 tiles announced, none present: the first missing header ends the parse.
    RegionFields region{.num_tiles = 65'535};
    auto blocks = decode_progressive_stream(region_block(region));
    ASSERT_FALSE(blocks);
    EXPECT_NE(blocks.error().to_string().find("ProgressiveBlockHeader"), std::string::npos);
}

TEST(ProgressiveQuant, RecordsReadLowNibbleFirstAndRefuseShortInput) {
    const ByteVec bytes{0x21, 0x43, 0x65, 0x87, 0xA9, 0x0B};
    core::ReadCursor src{bytes};
    auto q = ComponentCodecQuant::decode(src);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->values, (std::array<std::uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(ComponentCodecQuant::decode(src));
    core::ReadCursor quality{bytes};
    auto p = ProgressiveCodecQuant::decode(quality);
    ASSERT_FALSE(p);
    EXPECT_EQ(*p.error().kind_as<core::NotEnoughBytes>(), (core::NotEnoughBytes{6, 16}));
    core::ReadCursor list{bytes};
    auto l = decode_component_quant_list(list, 2);
    ASSERT_FALSE(l);
    EXPECT_EQ(*l.error().kind_as<core::NotEnoughBytes>(), (core::NotEnoughBytes{1, 5}));
}

}  // namespace
}  // namespace tessel::pdu::codecs::rfx::progressive
