/*
 * Checks how font names and instancing errors are worded: the split of a derived name at its `__i`
 * index, the text of coordinates and tags, and the message of each early failure. The first two
 * tests run tables of cases through small helpers, while the last stops instance_font at two
 * different steps.
 */
#include "util/font/font_get.hpp"

#include <gtest/gtest.h>

#include "util/font/instance.hpp"

namespace tolvarin::util::font {
namespace {

// After the last `__i` come decimal digits with at most one plus before them, and the value must
// fit 16 bits: 65535 splits, 65536 does not. Leading zeros do not count against the range.
TEST(SplitDerivedName, IndexRules) {
    const struct {
        const char* name;
        std::optional<std::string> base;
        std::uint32_t index;
    } cases[] = {
        {"Inter__i2", "Inter", 2},
        {"Inter__i+1", "Inter", 1},
        {"Inter__i007", "Inter", 7},
        {"Inter__i65535", "Inter", 65535},
        {"Inter__i0000000000001", "Inter", 1},
        {"A__iB__i3", "A__iB", 3},  // only the last occurrence splits
        {"Inter__i", std::nullopt, 0},
        {"Inter__i-1", std::nullopt, 0},
        {"Inter__i65536", std::nullopt, 0},
        {"Inter__i99999999999999999999", std::nullopt, 0},
        {"Inter__i1x", std::nullopt, 0},
        {"Inter__i 1", std::nullopt, 0},
        {"Inter__i+", std::nullopt, 0},
        {"Inter__i++1", std::nullopt, 0},
        {"Inter-Regular", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto split = split_derived_name(c.name);
        // On a mismatch this ends the test, so *c.base below is read only when it holds a value.
        ASSERT_EQ(split.has_value(), c.base.has_value());
        if (!split) continue;
        EXPECT_EQ(split->base, *c.base);
        EXPECT_EQ(split->index, c.index);
    }
}

TEST(InstanceTexts, CoordinatesAndTags) {
    const struct {
        float value;
        const char* text;
    } coords[] = {{700.0f, "700"},
                  {87.5f, "87.5"},
                  {-10.0f, "-10"},
                  {0.1f, "0.1"},
                  {0.0f, "0"},
                  {1e10f, "10000000000"},
                  {1.0f / 3.0f, "0.33333334"}};
    for (const auto& c : coords) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(coordinate_text(c.value), c.text);
    }
    EXPECT_EQ(tag_text(Tag{'w', 'g', 'h', 't'}), "wght");
    // Control bytes, DEL (0x7F) included, come out as {0x..}, while a space stays.
    EXPECT_EQ(tag_text(Tag{'a', 0x01, 0x7F, ' '}), "a{0x01}{0x7F} ");
}

TEST(InstanceFont, FailuresNameTheStep) {
    const Tag wght{'w', 'g', 'h', 't'};
    const std::vector<Tag> tags{wght};
    const std::vector<float> two{1.0f, 2.0f};
    // The font is empty too, yet the counts are reported: they are compared before the blob is
    // parsed.
    auto mismatch = instance_font({}, 0, tags, two);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), "coords count 2 != axes count 1");
    const std::vector<std::uint8_t> junk(64, 0xAB);
    const std::vector<float> one{400.0f};
    auto no_face = instance_font(junk, 0, tags, one);
    ASSERT_FALSE(no_face.has_value());
    EXPECT_EQ(no_face.error(), "FontFace::new: Failed to extract font face from blob");
}

}  // namespace
}  // namespace tolvarin::util::font
