// The checked cursor and lossy UTF-8 conversion.
#include "corvash/sftp/cursor.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace corvash::sftp {
namespace {

using testing::hex;

TEST(Cursor, FixedWidthValuesExactFitAndOneShort) {
    Bytes in = hex("01 00 00 00 02 00 00 00 00 00 00 00 03");
    Cursor c(in);
    EXPECT_EQ(c.u8().value(), 1);
    EXPECT_EQ(c.u32().value(), 2u);
    EXPECT_EQ(c.u64().value(), 3u);
    EXPECT_TRUE(c.empty());

    Bytes three = hex("00 00 00");
    Cursor s(three);
    auto e = s.u32();
    ASSERT_FALSE(e);
    EXPECT_EQ(to_string(e.error()), "Bad message: only 3 bytes remaining, but 4 requested");
    EXPECT_EQ(s.position(), 0u) << "a failed read must not move the cursor";
    EXPECT_EQ(to_string(s.u64().error()), "Bad message: only 3 bytes remaining, but 8 requested");
}

TEST(Cursor, StringsCheckCountThenBytes) {
    struct Row {
        const char* input;
        const char* error;  // nullptr: decodes
    } rows[] = {
        {"00 00 00 02 68 31", nullptr},
        {"00 00 00 00", nullptr},
        {"00 00 00",
         "Unexpected behavior: Not enough bytes remaining in buffer to read value "
         "(requested 4 but only 3 available)"},
        {"00 00 00 03 68 31", "Bad message: no remaining for vec"},
        {"FF FF FF FF 00", "Bad message: no remaining for vec"},
    };
    for (const auto& row : rows) {
        Bytes in = hex(row.input);
        Cursor c(in);
        auto s = c.text();
        if (row.error) {
            ASSERT_FALSE(s) << row.input;
            EXPECT_EQ(to_string(s.error()), row.error);
            EXPECT_EQ(c.position(), 0u);
        } else {
            EXPECT_TRUE(s) << row.input;
            EXPECT_TRUE(c.empty());
        }
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
    struct Row {
        const char* input;
        std::string expected;
    } rows[] = {
        {"61 62", "ab"},
        {"C3 A9", "\xC3\xA9"},
        {"80", "\xEF\xBF\xBD"},
        {"00 00 00 80", std::string("\0\0\0", 3) + "\xEF\xBF\xBD"},
        {"E2 82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one replacement
        {"E2 82 41",
         "\xEF\xBF\xBD"
         "A"},
        {"C0 AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"ED A0 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"F0 9F 98 80", "\xF0\x9F\x98\x80"},
        {"F4 90 80 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(utf8_lossy(hex(row.input)), row.expected) << row.input;
    }
}

}  // namespace
}  // namespace corvash::sftp
