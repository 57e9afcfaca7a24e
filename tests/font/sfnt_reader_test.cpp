/*
 * Pins how names, styles, instances and variation axes are read from font data, whole or damaged.
 * The helpers assemble `name` tables byte by byte for pick_name_record, so each ranking and
 * decoding rule can be tried alone. The later tests start from font files instead, go through
 * read_style_and_instances or TableDirectory, and end with the list entries that entries_of_font
 * makes from the same data.
 */
#include "util/font/sfnt_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/font_folder.hpp"
#include "util/font/font_list.hpp"

namespace tolvarin::util::font {
namespace {

using testing::font_fixture;
using testing::read_bytes;

// The text is kept as raw bytes, already encoded for its platform, so a case can hold an odd
// length or an encoding that the reader does not decode.
struct Record {
    std::uint16_t platform, encoding, language, name_id;
    std::vector<std::uint8_t> text;
};

// High byte first, the byte order of all numbers in an sfnt file.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A `name` table of format 0 with these records, their strings stored in order.
std::vector<std::uint8_t> name_table(const std::vector<Record>& records) {
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(records.size()));
    // Where the string storage begins: after the 6-byte header and 12 bytes for each record, so 30
    // for two records.
    put16(out, static_cast<std::uint16_t>(6 + 12 * records.size()));
    std::uint16_t offset = 0;
    for (const auto& r : records) {
        // Six 16-bit fields make up the 12 bytes of a record. The size needs its cast because a
        // braced list in a range-for must have elements of one type.
        for (auto v : {r.platform, r.encoding, r.language, r.name_id,
                       static_cast<std::uint16_t>(r.text.size()), offset}) {
            put16(out, v);
        }
        // Offsets count from the start of the storage, not of the table: after "Book" in UTF-16 (8
        // bytes) the next record's string is at 8.
        offset = static_cast<std::uint16_t>(offset + r.text.size());
    }
    for (const auto& r : records) out.insert(out.end(), r.text.begin(), r.text.end());
    return out;
}

// Code units are written as they come, without pairing surrogates, which lets the cases below
// store lone ones.
std::vector<std::uint8_t> utf16(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) put16(out, c);
    return out;
}
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The order these cases pin, best first: Windows English (0x0409), other Windows languages,
// Unicode, Macintosh with language 0, then the rest, where the earlier record wins.
TEST(PickNameRecord, RankAndDecoding) {
    const Record de{3, 1, 0x0407, 2, utf16(u"Standard")};
    const Record en{3, 1, 0x0409, 2, utf16(u"Book")};
    const Record unicode{0, 3, 0, 2, utf16(u"Uni")};
    const Record mac{1, 0, 0, 2, bytes("R\x8Egulier")};  // é in Mac OS Roman
    const Record mac_fr{1, 0, 2, 2, bytes("Fr")};
    const Record other{7, 0, 0, 2, bytes("x")};
    // The wanted text is UTF-8. A surrogate pair becomes one four-byte character, and each lone
    // surrogate becomes U+FFFD, the bytes EF BF BD.
    const struct {
        const char* what;
        std::vector<Record> records;
        std::optional<std::string> want;
    } cases[] = {
        {"English wins over a German one before it", {de, en, mac}, "Book"},
        {"other Windows language over Unicode", {unicode, de}, "Standard"},
        {"Unicode over Macintosh", {mac, unicode}, "Uni"},
        {"Macintosh only, in Mac OS Roman", {mac_fr, mac}, "R\xC3\xA9gulier"},
        {"equal ranks: the first", {mac_fr, other}, "Fr"},
        {"another platform decodes as empty", {other}, ""},
        {"no record of the ID", {Record{3, 1, 0x409, 1, utf16(u"Fam")}}, std::nullopt},
        {"a pair and lone surrogates",
         {Record{3, 1, 0x409, 2, utf16(u"\xD83D\xDE00 \xD800 \xDC00")}},
         "\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD"},
        {"a high surrogate cut off at the end",
         {Record{3, 1, 0x409, 2, utf16(u"a\xD800")}},
         "a\xEF\xBF\xBD"},
        {"an odd last byte is ignored", {Record{3, 10, 0x409, 2, {0, 'a', 0}}}, "a"},
        {"Windows symbol encoding 0 is UTF-16", {Record{3, 0, 0x409, 2, utf16(u"Sym")}}, "Sym"},
        {"Windows encoding 2 decodes as empty", {Record{3, 2, 0x409, 2, bytes("ab")}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty string and nullopt differ: the first means a record with ID 2 was found but its
        // encoding is not decoded, the second that no record has that ID.
        EXPECT_EQ(pick_name_record(name_table(c.records), 2), c.want);
    }
}

TEST(PickNameRecord, RecordsOutsideTheTableAreRefused) {
    auto table =
        name_table({Record{3, 1, 0x409, 2, utf16(u"Book")}, Record{1, 0, 0, 2, bytes("Mac")}});
    // The first record's string runs past the storage: ignored, the Macintosh one is used.
    table[6 + 8] = 0x40;
    // Byte 6 + 8 is the high byte of the first record's length, after the header and four 16-bit
    // fields. The length goes from 8 to 0x4008, or 16392, while the storage holds only 11 bytes.
    EXPECT_EQ(pick_name_record(table, 2), "Mac");
    // A table too short for its own records has no string at all.
    auto cut = name_table({Record{3, 1, 0x409, 2, utf16(u"Book")}});
    // One byte less than the header and one record need (18), though the count field still says 1.
    cut.resize(6 + 11);
    EXPECT_EQ(pick_name_record(cut, 2), std::nullopt);
    // Three bytes do not even hold the header.
    EXPECT_EQ(pick_name_record(std::vector<std::uint8_t>{0, 0, 0}, 2), std::nullopt);
}

TEST(ReadStyleAndInstances, Fixtures) {
    using Instances = std::vector<std::pair<std::uint32_t, std::string>>;
    // A face index the file does not have, or a file that is no font, is unreadable. A font
    // without a usable style name still reads, with no style. Instances keep their own numbers, so
    // gappy-vf.ttf gives 0 and 2, not 0 and 1.
    const struct {
        const char* file;
        std::uint32_t face;
        bool readable;
        std::optional<std::string> style;
        Instances instances;
    } cases[] = {
        {"plain-nostyle.ttf", 0, true, std::nullopt, {}},
        {"gappy-vf.ttf", 0, true, "Regular", {{0, "Light"}, {2, "Bold"}}},
        {"pair.ttc", 0, true, "Regular", {}},
        {"pair.ttc", 1, true, "Regular", {{0, "Thin"}, {1, "Heavy"}}},
        {"pair.ttc", 2, false, std::nullopt, {}},
        {"gappy-vf.ttf", 1, false, std::nullopt, {}},
        {"broken-name.ttf", 0, true, std::nullopt, {}},
        {"zed.ttf", 0, true, "Book", {}},
        {"arial-lower.ttf", 0, true, "R\xC3\xA9gulier", {}},
        {"make_fixtures.py", 0, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " face " << c.face);
        const auto data = read_bytes(font_fixture(c.file));
        auto read = read_style_and_instances(data, c.face);
        ASSERT_EQ(read.has_value(), c.readable);
        if (!read) continue;
        EXPECT_EQ(read->style, c.style);
        EXPECT_EQ(read->instances, c.instances);
    }
}

TEST(ReadStyleAndInstances, TruncatedAtEveryLengthNeverFails) {
    // Cut the variable face's collection at each length: a clean answer (or nothing) every
    // time, never a read outside the data.
    const auto data = read_bytes(font_fixture("pair.ttc"));
    // The bound is inclusive so that the last pass sees the whole file, the one length at which a
    // result is required.
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::span<const std::uint8_t> cut(data.data(), n);
        auto read = read_style_and_instances(cut, 1);
        if (n == data.size()) {
            ASSERT_TRUE(read.has_value());
        }
        // The directory is also asked directly, since a cut may leave it readable while the table
        // it points to is incomplete. Only the lookup itself matters, so its result is dropped.
        auto dir = TableDirectory::face(cut, 1);
        if (dir) (void)dir->table("fvar");
    }
}

TEST(ReadVariations, AxesAndCoordinatesInUserSpace) {
    const auto data = read_bytes(testing::kInterVariable);
    auto dir = TableDirectory::single(data);
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    auto fvar = dir->table("fvar");
    ASSERT_TRUE(fvar.has_value());
    auto v = read_variations(*fvar);
    ASSERT_TRUE(v.has_value()) << v.error().text;
    ASSERT_EQ(v->axis_tags.size(), 1u);
    EXPECT_EQ(std::string(v->axis_tags[0].begin(), v->axis_tags[0].end()), "wght");
    ASSERT_EQ(v->instances.size(), 9u);
    // One axis means one coordinate per instance, given in the axis's own units (100 for the
    // lightest weight) and not scaled to the range -1 to 1.
    EXPECT_EQ(v->instances[0], std::vector<float>{100.0f});
    EXPECT_EQ(v->instances[5], std::vector<float>{600.0f});

    auto collection = TableDirectory::single(read_bytes(font_fixture("pair.ttc")));
    ASSERT_FALSE(collection.has_value());
    EXPECT_NE(collection.error().text.find("not a single font"), std::string::npos);
    // An fvar header takes 16 bytes and an axis record 20, so 20 bytes keep the header whole and
    // cut the first axis. The error must name that step.
    std::vector<std::uint8_t> short_fvar(fvar->begin(), fvar->begin() + 20);
    auto cut = read_variations(short_fvar);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().text.starts_with("fvar axes: ")) << cut.error().text;
}

TEST(EntriesOfFont, InstancesReplaceTheFontItself) {
    const auto gappy = read_bytes(font_fixture("gappy-vf.ttf"));
    auto entries =
        entries_of_font("Glyphor Gappy", "Glyphor Gappy", "GlyphorGappy-Regular", gappy, 0);
    // Two named instances give two entries and none for the plain font. The number after `__i` is
    // the instance's own index, so the second entry ends in 2.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].full_name, "Glyphor Gappy Light");
    EXPECT_EQ(entries[0].postscript_name, "GlyphorGappy-Regular__i0");
    EXPECT_EQ(entries[1].postscript_name, "GlyphorGappy-Regular__i2");
    EXPECT_EQ(entries[1].style, "Bold");
    // With no data to read, the font still gets one entry: the full name passed in, and "Regular"
    // as its style.
    auto unreadable = entries_of_font("F", "F Full", "F-PS", {}, 0);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].style, "Regular");
    EXPECT_EQ(unreadable[0].full_name, "F Full");
}

}  // namespace
}  // namespace tolvarin::util::font
