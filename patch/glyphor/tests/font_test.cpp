/*
 * Loads single faces through load_font, from handles that give a path or bytes plus a face index,
 * and checks the face's names, its bytes and the text of errors. The collection fixture with two
 * faces shows that the index selects the face while the bytes remain those of the whole file.
 */
#include "glyphor/font.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/font_folder.hpp"

namespace glyphor {
namespace {

using tolvarin::testing::font_fixture;

TEST(LoadFont, FaceAtTheHandlesIndex) {
    auto second = load_font(FontHandle{FontHandle::Path{font_fixture("pair.ttc")}, 1});
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ((*second)->info().postscript_name, "GlyphorPairVar-Regular");
    EXPECT_EQ((*second)->info().family(), "Glyphor Pair Var");

    // The fixture has faces 0 and 1, so 2 is the first index past the end.
    auto past = load_font(FontHandle{FontHandle::Path{font_fixture("pair.ttc")}, 2});
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().to_string(), "no such font in the collection");

    auto broken = load_font(FontHandle{FontHandle::Path{font_fixture("make_fixtures.py")}, 0});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().to_string(), "parse error");
}

TEST(LoadFont, FromBytesInMemory) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        tolvarin::testing::read_bytes(tolvarin::testing::kDejaVuSansBold));
    auto font = load_font(FontHandle{FontHandle::Bytes{bytes}, 0});
    ASSERT_TRUE(font.has_value()) << font.error().to_string();
    EXPECT_EQ((*font)->info().postscript_name, "DejaVuSans-Bold");
    // A font loaded from bytes has no file to report.
    EXPECT_FALSE((*font)->info().file.has_value());
    EXPECT_EQ((*font)->font_bytes(), *bytes);
}

TEST(SourceFont, FaceOfACollectionGivesTheWholeFile) {
    auto font = load_font(FontHandle{FontHandle::Path{font_fixture("pair.ttc")}, 1});
    ASSERT_TRUE(font.has_value());
    const auto whole = tolvarin::testing::read_bytes(font_fixture("pair.ttc"));
    EXPECT_EQ((*font)->font_bytes(), whole);
    EXPECT_EQ((*font)->font_bytes(), whole);  // the second from the slot
}

}  // namespace
}  // namespace glyphor
