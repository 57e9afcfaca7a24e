// Progressive RemoteFX decoding against pictures encoded by xrdp's RemoteFX encoder: simple and
// first passes, coarse first passes refined by hand-built upgrade passes to the exact fine
// result, differential tiles, the debug switches, the drop counters and the failures.
#include "tessel/graphics/progressive.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/progressive_upgrade.hpp"
#include "support/progressive_writer.hpp"
#include "support/rfx_source.hpp"

namespace tessel::graphics::progressive {
namespace {

using namespace tessel::testing;

// Measured on the test picture at quant 6: 43.7 dB for the simple pass; the coarse pass
// (quant 8) 32.6 dB. The thresholds leave room for encoder changes, not for decoder faults.
constexpr double FINE_PSNR = 40.0;
constexpr double COARSE_PSNR = 30.0;
constexpr int FINE_Q = 6;

// Places decoded tiles into a picture of the source's size.
std::vector<std::uint8_t> compose(const ProgressiveOutput& out, std::size_t w, std::size_t h,
                                  std::vector<std::uint8_t> base = {}) {
    if (base.empty()) base.assign(w * h * 4, 0);
    for (const auto& t : out.decoded_tiles) {
        for (std::size_t y = 0; y < 64 && t.y_idx * 64u + y < h; ++y) {
            for (std::size_t x = 0; x < 64 && t.x_idx * 64u + x < w; ++x) {
                const auto* src = &t.pixels[(y * 64 + x) * 4];
                auto* dst = &base[((t.y_idx * 64 + y) * w + t.x_idx * 64 + x) * 4];
                std::copy(src, src + 4, dst);
            }
        }
    }
    return base;
}

ByteVec stream_of(std::vector<ByteVec> tiles, std::vector<QualityRecord> quality = {},
                  std::uint8_t context_flags = 0, std::uint8_t region_flags = 0) {
    RegionFields region{.rects = {{0, 0, 4096, 4096}},
                        .quants = {uniform_quant(FINE_Q)},
                        .quality = std::move(quality),
                        .flags = region_flags,
                        .tiles = std::move(tiles)};
    return concat({sync_block(), context_block(context_flags), frame_begin_block(),
                   region_block(region), frame_end_block()});
}

TileFields fields_of(const EncodedTile& t, std::uint8_t quality = 255, std::uint8_t flags = 0) {
    TileFields s{.x = t.x_idx, .y = t.y_idx, .flags = flags, .quality = quality};
    s.data = {t.y, t.cb, t.cr};
    return s;
}

struct PictureFixture : ::testing::Test {
    static constexpr std::size_t W = 192, H = 128;
    Picture picture = test_picture(W, H);
    std::vector<EncodedTile> tiles = encode_tiles(picture, FINE_Q);
    ProgressiveDecoder decoder{DebugSwitches{}};

    std::vector<ByteVec> simple_tiles(std::uint8_t flags = 0) const {
        std::vector<ByteVec> out;
        for (const auto& t : tiles) out.push_back(tile_simple(fields_of(t, 255, flags)));
        return out;
    }
    ProgressiveOutput decode(const ByteVec& data, ProgressiveDecoder* d = nullptr) {
        auto out = (d ? *d : decoder).decode_bitmap(1, W, H, data);
        if (!out) ADD_FAILURE() << out.error().to_string();
        return out ? std::move(*out) : ProgressiveOutput{};
    }
};

TEST_F(PictureFixture, SimpleAndFirstPassesReproduceThePicture) {
    ASSERT_EQ(tiles.size(), 6u);
    const auto simple = decode(stream_of(simple_tiles()));
    EXPECT_EQ(simple.simple_count, 6u);
    EXPECT_EQ(simple.region_count, 1u);
    EXPECT_EQ(simple.quality_bits, 0x8000);
    ASSERT_EQ(simple.decoded_tiles.size(), 6u);
    const auto fine = compose(simple, W, H);
    const double db = psnr(fine, picture.rgba);
    EXPECT_GE(db, FINE_PSNR);
    RecordProperty("simple_psnr_db", std::to_string(db));
    for (std::size_t i = 3; i < fine.size(); i += 4) ASSERT_EQ(fine[i], 255);

    // A first tile of full quality, and one whose quality record adds nothing, decode like a
    // simple tile.
    std::vector<ByteVec> full, zero;
    for (const auto& t : tiles) {
        full.push_back(tile_first(fields_of(t, 255)));
        zero.push_back(tile_first(fields_of(t, 0)));
    }
    ProgressiveDecoder other{DebugSwitches{}};
    EXPECT_EQ(compose(decode(stream_of(full), &other), W, H), fine);
    const auto z = decode(stream_of(zero, {QualityRecord{}}), &other);
    EXPECT_EQ(z.first_count, 6u);
    EXPECT_EQ(z.quality_bits, 0x0001);
    EXPECT_EQ(compose(z, W, H), fine);
    EXPECT_EQ(other.tile(2, 1)->pass_count, 1);
}

TEST_F(PictureFixture, AnUpgradeRefinesACoarsePassToTheFineResult) {
    ProgressiveDecoder reference{DebugSwitches{}};
    const auto fine = compose(decode(stream_of(simple_tiles()), &reference), W, H);
    // Quality 0 adds 2 to every quant value: the first pass is coarse.
    const QualityRecord coarse_quality{0, uniform_quant(2), uniform_quant(2), uniform_quant(2)};
    std::vector<ByteVec> firsts, upgrades;
    for (const auto& t : tiles) {
        const Split s = split_tile(t);
        TileFields f{.x = t.x_idx, .y = t.y_idx, .quality = 0};
        f.data = s.first;
        firsts.push_back(tile_first(f));
        upgrades.push_back(tile_upgrade({.x = t.x_idx, .y = t.y_idx, .quality = 255}, s.upgrade));
    }
    const auto first = decode(stream_of(firsts, {coarse_quality}));
    const auto coarse = compose(first, W, H);
    const double coarse_db = psnr(coarse, picture.rgba);
    EXPECT_GE(coarse_db, COARSE_PSNR);
    EXPECT_LT(coarse_db, psnr(fine, picture.rgba));
    RecordProperty("coarse_psnr_db", std::to_string(coarse_db));

    const auto up = decode(stream_of(upgrades));
    EXPECT_EQ(up.upgrade_count, 6u);
    EXPECT_EQ(up.quality_bits, 0x8000);
    EXPECT_EQ(compose(up, W, H), fine);
    EXPECT_EQ(decoder.tile(0, 0)->pass_count, 2);
    EXPECT_EQ(decoder.tile(0, 0)->combined_quant[0], uniform_quant(FINE_Q));

    // With upgrades switched off the same upgrade shows the previous pass again.
    ProgressiveDecoder skipping{DebugSwitches{.skip_upgrade = true}};
    (void)decode(stream_of(firsts, {coarse_quality}), &skipping);
    const auto skipped = decode(stream_of(upgrades), &skipping);
    EXPECT_EQ(skipped.decoded_tiles.size(), 6u);
    EXPECT_EQ(compose(skipped, W, H), coarse);
    EXPECT_EQ(skipping.tile(0, 0)->pass_count, 1);
}

TEST_F(PictureFixture, DifferentialTilesAddToTheirSetUntilAnUpgrade) {
    const auto base = compose(decode(stream_of(simple_tiles())), W, H);
    // The same coefficients again as a difference: the sum shows, not the picture.
    const auto diff = decode(stream_of(simple_tiles(1)));
    EXPECT_NE(compose(diff, W, H), base);
    EXPECT_EQ(decoder.tile(0, 0)->current_set, 1);
    // An upgrade with nothing to refine makes set A current again.
    std::vector<ByteVec> upgrades;
    for (const auto& t : tiles)
        upgrades.push_back(tile_upgrade({.x = t.x_idx, .y = t.y_idx, .quality = 255}, {}));
    EXPECT_EQ(compose(decode(stream_of(upgrades)), W, H), base);

    // With differences switched off, the flag is ignored.
    ProgressiveDecoder absolute{DebugSwitches{.disable_diff = true}};
    (void)decode(stream_of(simple_tiles()), &absolute);
    EXPECT_EQ(compose(decode(stream_of(simple_tiles(1)), &absolute), W, H), base);
    EXPECT_FALSE(absolute.tile(0, 0)->differential);
}

TEST(ProgressiveSwitches, OnForAnyNonEmptyValueButZero) {
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false},   {"0", false},
                                                  {"1", true},      {"yes", true}, {"00", true}};
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        EXPECT_EQ(switch_value_on(value), on);
    }
}

ByteVec zero_component() {
    const std::array<std::int16_t, 4096> zeros{};
    return rlgr1_encode(zeros.data());
}
TileFields zero_tile(std::uint16_t x, std::uint16_t y, std::uint8_t quality = 255) {
    TileFields s{.x = x, .y = y, .quality = quality};
    s.data = {zero_component(), zero_component(), zero_component()};
    return s;
}

TEST(ProgressiveTiles, SkippedTilesAreCountedAndBadOnesFailTheCall) {
    ProgressiveDecoder d{DebugSwitches{}};
    // Surface 100 × 70: 2 × 2 tiles.
    auto run = [&](const ByteVec& data, std::uint16_t w = 100, std::uint16_t h = 70) {
        return d.decode_bitmap(5, w, h, data);
    };
    // An upgrade before any first pass creates the state and outputs nothing.
    auto out = run(stream_of({tile_upgrade({.x = 1, .y = 1}, {})}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->no_first_pass, 1u);
    EXPECT_TRUE(out->decoded_tiles.empty());
    ASSERT_NE(d.tile(1, 1), nullptr);
    EXPECT_EQ(d.tile(1, 1)->pass_count, 0);

    // A quality equal to the region's record count is skipped; 0 is in range.
    out = run(stream_of({tile_first(zero_tile(0, 0, 1)), tile_first(zero_tile(1, 0, 0))},
                        {QualityRecord{}}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->quality_idx_oor, 1u);
    EXPECT_EQ(out->first_count, 2u);
    EXPECT_EQ(out->decoded_tiles.size(), 1u);
    EXPECT_EQ(out->quality_bits, 0x0001);
    // An all-zero tile is mid grey.
    EXPECT_EQ(out->decoded_tiles[0].pixels[0], 128);

    // A tile at xIdx = tilesX fails the whole call; the tiles before it are not returned.
    auto bad = run(stream_of({tile_simple(zero_tile(0, 1)), tile_simple(zero_tile(2, 0))}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "tile (2, 0) out of surface bounds");
    EXPECT_EQ(d.tile(0, 1)->pass_count, 1);  // handled before the fault

    // An entropy failure ends the call with its text.
    TileFields empty_y = zero_tile(0, 0);
    empty_y.data[0].clear();
    bad = run(stream_of({tile_simple(empty_y)}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "progressive RLGR decode: the input tile is empty");

    // A parse error changes nothing.
    bad = run(concat({context_block(1), progressive_block(0xCCC9, {})}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind("progressive PDU decode: [", 0), 0u);
    EXPECT_EQ(d.context_flags().at(5), 0);
    EXPECT_EQ(d.tile(0, 1)->pass_count, 1);

    // A resize drops every tile state: the upgrade finds no first pass.
    out = run(stream_of({tile_upgrade({.x = 0, .y = 1}, {})}), 128, 70);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->no_first_pass, 1u);
    EXPECT_EQ(d.tiles_x(), 2u);
}

TEST(ProgressiveTiles, ContextAndRegionFlagsChooseTheWavelet) {
    struct Case {
        const char* name;
        std::uint8_t context, region;
        bool extrapolate;
    };
    const Case cases[] = {{"neither", 0, 0, false},
                          {"context only", 1, 0, true},
                          {"region only", 0, 1, true},
                          {"both", 1, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressiveDecoder d{DebugSwitches{}};
        auto out = d.decode_bitmap(
            3, 64, 64, stream_of({tile_simple(zero_tile(0, 0))}, {}, c.context, c.region));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->context_seen);
        EXPECT_FALSE(out->context_known);
        EXPECT_EQ(out->extrapolate, c.extrapolate);
        EXPECT_EQ(d.tile(0, 0)->extrapolate, c.extrapolate);
        ASSERT_EQ(out->decoded_tiles.size(), 1u);
        EXPECT_EQ(out->decoded_tiles[0].pixels[4 * 4095], 128);
    }
    // A stream without a context block takes the flag remembered for its id; an unseen id the
    // last flag seen; a removed id is unseen again.
    ProgressiveDecoder d{DebugSwitches{}};
    const ByteVec plain = concat({region_block({.tiles = {tile_simple(zero_tile(0, 0))}})});
    ASSERT_TRUE(d.decode_bitmap(1, 64, 64, stream_of({}, {}, 1)));
    auto out = d.decode_bitmap(1, 64, 64, plain);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->context_known);
    EXPECT_FALSE(out->context_seen);
    EXPECT_TRUE(out->extrapolate);
    ASSERT_TRUE(d.decode_bitmap(2, 64, 64, stream_of({}, {}, 0)));
    d.remove_context(1);
    out = d.decode_bitmap(1, 64, 64, plain);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->context_known);
    EXPECT_FALSE(out->extrapolate);
}

TEST(ProgressiveTiles, AnSrlStreamThatEndsEarlyYieldsZeroRuns) {
    ProgressiveDecoder d{DebugSwitches{}};
    const QualityRecord coarse{0, uniform_quant(3), uniform_quant(3), uniform_quant(3)};
    ASSERT_TRUE(d.decode_bitmap(1, 64, 64, stream_of({tile_first(zero_tile(0, 0, 0))}, {coarse})));
    const TileState before = *d.tile(0, 0);
    auto out = d.decode_bitmap(1, 64, 64, stream_of({tile_upgrade({.quality = 255}, {})}));
    ASSERT_TRUE(out);
    EXPECT_EQ(d.tile(0, 0)->set_a, before.set_a);
    EXPECT_EQ(d.tile(0, 0)->sign, before.sign);
    EXPECT_EQ(d.tile(0, 0)->pass_count, 2);
}

// The colour rule in 32-bit sums overflows for coefficients near the 16-bit limits; the wide
// rule saturates as the arithmetic says.
TEST(ProgressiveColour, ExtremeCoefficientsSaturateAndTheVectorFormMatches) {
    Plane y{}, cb{}, cr{};
    y.fill(32'767), cb.fill(-32'768), cr.fill(32'767);
    std::vector<std::uint8_t> rgba(TILE_RGBA_BYTES);
    tile_to_rgba(y, cb, cr, std::span<std::uint8_t, TILE_RGBA_BYTES>{rgba});
    // Red: 2^31 + 3.0e9 > 0; green: 2^31 + 7.4e8 − 1.5e9 > 0; blue: 2^31 − 3.8e9 < 0.
    EXPECT_EQ((std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4)),
              (std::vector<std::uint8_t>{255, 255, 0, 255}));
    y.fill(-32'768), cb.fill(32'767), cr.fill(-32'768);
    tile_to_rgba(y, cb, cr, std::span<std::uint8_t, TILE_RGBA_BYTES>{rgba});
    EXPECT_EQ((std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 255, 255}));

    // In range, the vector form gives the scalar bytes, up to the edge of its range.
    std::mt19937 rng(7);
    for (const int limit : {300, 4'000, 8'191}) {
        SCOPED_TRACE(limit);
        std::uniform_int_distribution<int> dist(-limit, limit);
        for (auto* p : {&y, &cb, &cr})
            for (auto& v : *p) v = static_cast<std::int16_t>(dist(rng));
        y[0] = static_cast<std::int16_t>(limit), cb[1] = static_cast<std::int16_t>(-limit);
        std::vector<std::uint8_t> vec(TILE_RGBA_BYTES), scalar(TILE_RGBA_BYTES);
        tile_to_rgba(y, cb, cr, std::span<std::uint8_t, TILE_RGBA_BYTES>{vec});
        tile_to_rgba_scalar(y, cb, cr, std::span<std::uint8_t, TILE_RGBA_BYTES>{scalar});
        EXPECT_EQ(vec, scalar);
    }
}

TEST(ProgressiveTiles, AHostileTileDecodesWithoutFault) {
    // Full-scale coefficients at the coarsest quant, then an upgrade with 30 raw bits a value.
    std::array<std::int16_t, 4096> wild{};
    for (std::size_t i = 0; i < wild.size(); ++i)
        wild[i] = static_cast<std::int16_t>(i % 2 ? 32'767 : -32'767);
    TileFields t{.quality = 0};
    t.data = {rlgr1_encode(wild.data()), rlgr1_encode(wild.data()), rlgr1_encode(wild.data())};
    ProgressiveDecoder d{DebugSwitches{}};
    const QualityRecord worst{0, uniform_quant(15), uniform_quant(15), uniform_quant(15)};
    RegionFields region{
        .quants = {uniform_quant(15)}, .quality = {worst}, .tiles = {tile_first(t)}};
    auto out = d.decode_bitmap(1, 64, 64, region_block(region));
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->decoded_tiles.size(), 1u);
    const ByteVec ones(4096, 0xFF);
    region.quants = {QuantRecord{}};
    region.tiles = {tile_upgrade({.quality = 255}, {ones, ones, ones, ones, ones, ones})};
    out = d.decode_bitmap(1, 64, 64, region_block(region));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->decoded_tiles.size(), 1u);
}

}  // namespace
}  // namespace tessel::graphics::progressive
