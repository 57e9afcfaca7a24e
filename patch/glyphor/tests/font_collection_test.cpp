/*
 * Checks file enumeration, collections built from given files and the collection of system fonts.
 * The system tests take their configuration from the shared factory, and one compares the listing
 * with what the fc-query tool prints for the same fonts. They hold only where fontconfig is set up
 * to list exactly the fonts of the standard test folder. Results are checked with ASSERT before
 * they are dereferenced, so a failed load ends the test at that point.
 */
#include "glyphor/font_collection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "glyphor/lib.hpp"
#include "support/child_process.hpp"
#include "support/font_folder.hpp"
#include "support/temp_dir.hpp"

namespace glyphor {
namespace {

using tolvarin::testing::font_fixture;

TEST(FileListEnumerator, EmptyListAndPositionAtTheEdges) {
    FileListEnumerator empty({});
    auto before = empty.current_file();
    ASSERT_FALSE(before.has_value());  // the position is -1 before any move
    EXPECT_EQ(before.error().kind, Error::Kind::InvalidArgument);
    EXPECT_FALSE(empty.move_next());
    // The end position equals the count, which is 0 for an empty list.
    EXPECT_EQ(empty.position(), 0);

    auto a = FontFileRef::from_path(tolvarin::testing::kDejaVuSans);
    auto b = FontFileRef::from_path(font_fixture("pair.ttc"));
    ASSERT_TRUE(a && b);
    FileListEnumerator two({*a, *b});
    EXPECT_EQ(two.position(), -1);
    ASSERT_TRUE(two.move_next());
    EXPECT_EQ(two.current_file()->path(), a->path());
    ASSERT_TRUE(two.move_next());
    EXPECT_EQ(two.current_file()->path(), b->path());
    // Repeated moves past the end must not push the position beyond the count.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(two.move_next());
        EXPECT_EQ(two.position(), 2);  // kept at the count after the end
        EXPECT_FALSE(two.current_file().has_value());
    }
}

TEST(CollectionFromFiles, FacesInFileThenFaceOrder) {
    auto pair = FontFileRef::from_path(font_fixture("pair.ttc"));
    auto dejavu = FontFileRef::from_path(tolvarin::testing::kDejaVuSans);
    ASSERT_TRUE(pair && dejavu);
    auto faces = collection_from_files({*pair, *dejavu});
    // The collection file gives two faces and the single font one. All faces of the first file
    // come before the second file's, which puts DejaVu Sans at index 2.
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces[0].postscript_name, "GlyphorPair-Regular");
    EXPECT_EQ(faces[1].postscript_name, "GlyphorPairVar-Regular");
    EXPECT_EQ(faces[1].face_index, 1u);
    EXPECT_EQ(faces[2].family(), "DejaVu Sans");
}

// fontconfig's own reading of a file: one line per pattern, "index|family|style|ps|variable".
std::vector<std::string> fc_query(const std::filesystem::path& font) {
    tolvarin::testing::TempDir dir;
    // Each line has four fields: face index, first family, PostScript name and the variable flag.
    // The doubled backslash leaves the newline escape for fc-query to interpret. The output goes
    // into the temporary folder, so it has to be read before this function returns.
    tolvarin::testing::ChildProcess child({
        .argv = {"fc-query", "-f", "%{index}|%{family[0]}|%{postscriptname}|%{variable}\\n",
                 font.string()},
        .output = dir.path() / "out",
    });
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
    std::vector<std::string> lines;
    std::istringstream in(child.output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SystemCollection, ListsWhatFontconfigReadsOfEveryFace) {
    auto f = factory();
    ASSERT_TRUE(f.has_value());
    auto listed = SystemCollection::list((*f)->config());
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    // A multiset ignores the order of listing but still counts duplicates, so a face listed twice
    // shows up as a difference.
    std::multiset<std::string> ours;
    for (const auto& font : (*listed)->fonts()) {
        // Builds the same four fields as an fc_query line. The last is fixed at "False" because
        // lines ending in "True" are left out on the other side.
        ours.insert(std::to_string(font.face_index) + "|" + font.families.front().text + "|" +
                    font.postscript_name.value_or("") + "|False");
    }
    std::multiset<std::string> oracle;
    for (const auto& font : tolvarin::testing::FontFolder::standard_fonts()) {
        for (const auto& line : fc_query(font)) {
            // Named instances (index above 0xFFFF) and the whole-variable pattern are not fonts.
            const auto index = std::stoul(line.substr(0, line.find('|')));
            // The low 16 bits hold the face index and the bits above them the named instance.
            // Index 1 shifts to 0 and is kept; 0x10001 shifts to 1 and is skipped.
            if (index >> 16 != 0 || line.ends_with("|True")) continue;
            oracle.insert(line);
        }
    }
    EXPECT_EQ(ours, oracle);
}

TEST(SystemCollection, FamiliesAreExactAndPostScriptLookupIsCaseSensitive) {
    auto f = factory();
    ASSERT_TRUE(f.has_value());
    auto listed = SystemCollection::list((*f)->config());
    ASSERT_TRUE(listed.has_value());
    const auto& c = **listed;
    auto names = c.family_names();
    // "arial" and "Arial" must each appear once, which fails if names are merged without regard to
    // case. Families with several fonts are also listed once.
    for (const char* family : {"arial", "Arial", "Zed", "Inter", "DejaVu Sans", "Glyphor Pair"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), family), 1) << family;
    }
    auto upper = c.fonts_of_family("Arial");
    ASSERT_TRUE(upper.has_value());
    ASSERT_EQ(upper->size(), 1u);
    // std::get throws if the handle holds bytes, so this also checks that system fonts are given
    // by path.
    EXPECT_EQ(std::get<FontHandle::Path>((*upper)[0].where).path.filename(), "arial-upper.ttf");
    auto zed = c.fonts_of_family("Zed");
    ASSERT_TRUE(zed.has_value());
    // Two fonts share this family, although its name was counted once above.
    EXPECT_EQ(zed->size(), 2u);

    auto none = c.fonts_of_family("No Such Family");
    ASSERT_FALSE(none.has_value());
    // This text can only come from the error's detail, since the kind's own name would read "not
    // found".
    EXPECT_EQ(none.error().to_string(), "no font found");

    auto var = c.font_by_postscript_name("GlyphorPairVar-Regular");
    ASSERT_TRUE(var.has_value());
    EXPECT_EQ(var->face_index, 1u);
    auto wrong_case = c.font_by_postscript_name("glyphorpairvar-regular");
    ASSERT_FALSE(wrong_case.has_value());
    EXPECT_EQ(wrong_case.error().to_string(), "no font found");
}

}  // namespace
}  // namespace glyphor
