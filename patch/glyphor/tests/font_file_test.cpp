/*
 * Tests font files opened from a path and from bytes in memory: their analysis, the life of a
 * bytes key, bounded reads and the copy of a whole file. The bytes tests share one key counter and
 * registry with everything else in the process, so they ask for keys at run time and do not assume
 * numbers. A key is followed from registration through lookups to the release of its last
 * reference.
 */
#include "glyphor/font_file.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "support/files.hpp"
#include "support/font_folder.hpp"

namespace glyphor {
namespace {

using tolvarin::testing::font_fixture;
using tolvarin::testing::read_bytes;

SharedBytes shared(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(FontFileRef, FromPathCountsTheFaces) {
    auto single = FontFileRef::from_path(tolvarin::testing::kDejaVuSans);
    ASSERT_TRUE(single.has_value()) << single.error().to_string();
    EXPECT_EQ(single->analysis().face_count, 1u);
    EXPECT_EQ(single->analysis().format, "TrueType");
    // A font from a path has no stream, and 0 is the key reported in that case.
    EXPECT_EQ(single->key(), 0u);
    auto pair = FontFileRef::from_path(font_fixture("pair.ttc"));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->analysis().face_count, 2u);

    auto missing = FontFileRef::from_path("/nonexistent/font.ttf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Error::Kind::Unreadable);
    // This file exists and can be read, so the refusal has to come from FreeType and not from
    // opening the path.
    auto not_a_font = FontFileRef::from_path(font_fixture("make_fixtures.py"));
    EXPECT_FALSE(not_a_font.has_value());
}

TEST(FontBytes, KeyIsRegisteredExactlyWhileReferenced) {
    auto file = register_font_bytes(shared(read_bytes(tolvarin::testing::kDejaVuSans)));
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    const auto key = file->key();
    EXPECT_EQ(file->analysis().face_count, 1u);
    {
        // The lookup adds a second reference, which the end of this block drops again.
        auto again = stream_from_key(key);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->use_count(), 2u);
        EXPECT_EQ(again->key(), key);
    }
    // A count of one also shows that the streams FreeType used during the analysis have been
    // closed and have given back their references.
    EXPECT_EQ(file->stream().use_count(), 1u);
    // Assigning an error destroys the held file reference, and with it the stream and its
    // registration.
    file = std::unexpected(Error{Error::Kind::NotFound, ""});  // the last reference goes
    auto gone = stream_from_key(key);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, Error::Kind::UnknownKey);

    auto never = stream_from_key(std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().kind, Error::Kind::UnknownKey);
}

TEST(FontBytes, BytesThatAreNoFontLeaveNoKey) {
    // Reads the counter without advancing it, so this is the key the next registration takes, as
    // long as nothing else registers in between.
    const auto key = next_bytes_key();
    auto file = register_font_bytes(shared({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, Error::Kind::Unreadable);
    EXPECT_FALSE(stream_from_key(key).has_value());
    EXPECT_GT(next_bytes_key(), key);  // keys are never reused
}

TEST(FontBytes, FragmentsAreBoundedWithoutOverflow) {
    const auto bytes = read_bytes(tolvarin::testing::kDejaVuSans);
    auto file = register_font_bytes(shared(bytes));
    ASSERT_TRUE(file.has_value());
    const StreamRef& s = file->stream();
    const std::uint64_t n = s.file_size();
    ASSERT_EQ(n, bytes.size());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // An empty fragment at the very end is allowed, but one starting at n + 1 is refused although
    // it would read nothing. In the last two cases offset plus size wraps round to 1, which a
    // check on the plain sum would let through.
    const struct {
        std::uint64_t offset, size;
        bool ok;
    } cases[] = {
        {0, n, true},      {n, 0, true},  {n - 1, 1, true}, {n, 1, false},
        {n + 1, 0, false}, {1, n, false}, {kMax, 2, false}, {2, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        auto fragment = s.read_fragment(c.offset, c.size);
        ASSERT_EQ(fragment.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(fragment.error().kind, Error::Kind::InvalidArgument);
            continue;
        }
        // In place: a view into the registered bytes, not a copy.
        EXPECT_EQ(fragment->size(), c.size);
        auto whole = s.read_fragment(0, n);
        // Comparing addresses, not contents, is what would expose a copy.
        EXPECT_EQ(fragment->data(), whole->data() + c.offset);
    }
    auto time = s.last_write_time();
    ASSERT_FALSE(time.has_value());
    EXPECT_EQ(time.error().kind, Error::Kind::NotImplemented);
}

TEST(FileBytes, WholeFileFromDiskOrMemory) {
    const auto ttc = read_bytes(font_fixture("pair.ttc"));
    auto on_disk = FontFileRef::from_path(font_fixture("pair.ttc"));
    ASSERT_TRUE(on_disk.has_value());
    // The comparison holds only if the call succeeded and the bytes match, so an error also fails
    // here.
    EXPECT_EQ(file_bytes(*on_disk), ttc);
    auto in_memory = register_font_bytes(shared(ttc));
    ASSERT_TRUE(in_memory.has_value());
    EXPECT_EQ(in_memory->analysis().face_count, 2u);
    EXPECT_EQ(file_bytes(*in_memory), ttc);
}

}  // namespace
}  // namespace glyphor
