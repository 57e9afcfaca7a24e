// The record line layout, the escaping of messages, the filter and the log file names.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/log_format.hpp"

namespace tolvarin::log {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// 2026-03-05T07:08:09Z
constexpr std::int64_t kBase = 1772694489;

// Builds the instant from whole seconds plus microseconds since the Unix epoch, so at(kBase, 42)
// prints its fraction as .000042.
system_clock::time_point at(std::int64_t unix_seconds, std::int64_t micros = 0) {
    return system_clock::time_point(microseconds(unix_seconds * 1'000'000 + micros));
}

// One record with the UTC offset to print it in, in seconds east of UTC, and the exact line
// expected, including its final line feed.
struct LayoutCase {
    const char* name;
    Record record;
    std::int32_t offset;
    const char* line;
};

// The clock part is the UTC time shifted by the offset: 07:08:09 plus 19800 seconds gives 12:38:09
// and +05:30. With 19 minutes 32 seconds the clock keeps the seconds (07:27:41), and only the
// printed zone is rounded, to +00:20. At minus 30 minutes the hour part is zero, so the sign has
// to come from the whole offset, not from the hours.
TEST(LogLayout, LinesAreLaidOutExactly) {
    const LayoutCase cases[] = {
        {"info at UTC, level padded to six",
         {at(kBase, 42), Level::Info, "tolvarin_desktop_lib", "main.cpp", 7, "hello", {}},
         0,
         "2026-03-05T07:08:09.000042+00:00   INFO tolvarin_desktop_lib: main.cpp:7 hello\n"},
        {"error has one blank before it, fields follow the message",
         {at(kBase, 999'999),
          Level::Error,
          "tolvarin_desktop_lib::util::log",
          "log.cpp",
          1234,
          "failed",
          {{"id", "t1"}, {"n", "3"}}},
         19800,
         "2026-03-05T12:38:09.999999+05:30  ERROR tolvarin_desktop_lib::util::log: log.cpp:1234 "
         "failed id=t1 n=3\n"},
        {"a zone west of UTC moves the date back across a year",
         {at(1767236400), Level::Warn, "tolvarin_desktop_lib::x", "a.cpp", 1, "w", {}},
         -8 * 3600,
         "2025-12-31T19:00:00.000000-08:00   WARN tolvarin_desktop_lib::x: a.cpp:1 w\n"},
        {"less than an hour west still shows the minus sign",
         {at(kBase), Level::Info, "tolvarin_desktop_lib", "a.cpp", 2, "m", {}},
         -30 * 60,
         "2026-03-05T06:38:09.000000-00:30   INFO tolvarin_desktop_lib: a.cpp:2 m\n"},
        {"an offset with seconds is shown rounded to whole minutes",
         {at(kBase), Level::Info, "tolvarin_desktop_lib", "a.cpp", 3, "m", {}},
         19 * 60 + 32,
         "2026-03-05T07:27:41.000000+00:20   INFO tolvarin_desktop_lib: a.cpp:3 m\n"},
        {"leap day",
         {at(1709164800 + 86399), Level::Info, "tolvarin_desktop_lib", "a.cpp", 4, "m", {}},
         0,
         "2024-02-29T23:59:59.000000+00:00   INFO tolvarin_desktop_lib: a.cpp:4 m\n"},
        {"unknown source: empty name and line 0",
         {at(kBase), Level::Info, "tolvarin_desktop_lib", "", 0, "m", {}},
         0,
         "2026-03-05T07:08:09.000000+00:00   INFO tolvarin_desktop_lib: :0 m\n"},
        {"line breaks in the message and fields are escaped",
         {at(kBase),
          Level::Info,
          "tolvarin_desktop_lib",
          "a.cpp",
          5,
          "one\n2026-03-05T07:08:09.000000+00:00  ERROR forged",
          {{"k\n", "v\r\n"}}},
         0,
         "2026-03-05T07:08:09.000000+00:00   INFO tolvarin_desktop_lib: a.cpp:5 "
         "one\\n2026-03-05T07:08:09.000000+00:00  ERROR forged k\\n=v\\r\\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.record, c.offset), c.line) << c.name;
    }
}

TEST(LogLayout, NoMessageCanAddALine) {
    // Every single byte, and every byte after a UTF-8 lead byte, as a message: the line still
    // ends in its one line feed and holds no other line break.
    for (int a = 0; a < 256; ++a) {
        // -1 stands for no lead byte, so the byte is sent alone. The leads 0xC2, 0xE2 and 0xF0
        // open sequences of two, three and four bytes, which makes many of these messages broken
        // UTF-8.
        for (const int lead : {-1, 0xC2, 0xE2, 0xF0}) {
            std::string message;
            if (lead >= 0) message += static_cast<char>(lead);
            message += static_cast<char>(a);
            if (lead == 0xE2) message += static_cast<char>(0x80 | (a & 0x3F));
            const Record r{at(kBase), Level::Info, "tolvarin_desktop_lib", "a.cpp", 1, message, {}};
            const std::string line = format_line(r, 0);
            // The first line break found must be the last character, which proves both that the
            // line feed is there and that no other break precedes it.
            ASSERT_EQ(line.find_first_of("\r\n"), line.size() - 1) << "byte " << a;
            ASSERT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << "byte " << a;
            ASSERT_EQ(line.find("\xE2\x80\xA9"), std::string::npos) << "byte " << a;
            // Lead 0xC2 followed by 0x85 is U+0085, the next-line control, so that pair must come
            // out as an escape.
            ASSERT_EQ(line.find("\xC2\x85"), std::string::npos) << "byte " << a;
        }
    }
}

// Valid multi-byte text passes unchanged, while broken sequences are escaped byte by byte: a cut
// E6 97 gives \xE6\x97. The backslash is doubled, because otherwise a message holding a backslash
// and an n would look the same as an escaped line feed.
TEST(LogLayout, EscapesControlsAndBrokenUtf8Only) {
    struct Case {
        // A std::string rather than a C string, since one input holds a NUL byte and needs its
        // explicit length of 7.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"C:\\dir", "C:\\\\dir"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9nel\xC2\x85", "ls\\u{2028}ps\\u{2029}nel\\u{0085}"},
        {"bad\xFF", "bad\\xFF"},
        {"cut\xE6\x97", "cut\\xE6\\x97"},
        {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
        {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Fresh for each case, because the call appends to what the string already holds.
        std::string out;
        append_escaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// An escape that does not fit is dropped whole. With capacity 3, "ab" leaves one byte free but \n
// needs two, so the output stops at two bytes; capacity 4 takes it.
TEST(LogLayout, FixedBufferEscapingKeepsEscapesWhole) {
    struct Case {
        std::size_t capacity;
        std::string out;
    };
    // "ab\ncd" escapes to "ab\\ncd" (6 bytes).
    const Case cases[] = {{0, ""},      {2, "ab"},     {3, "ab"},
                          {4, "ab\\n"}, {5, "ab\\nc"}, {64, "ab\\ncd"}};
    for (const auto& c : cases) {
        // Must be at least as large as the biggest capacity in the table, 64.
        char buffer[64];
        // The returned count alone marks the end of the output, so the string is built from it and
        // no terminator is relied on.
        const std::size_t n = escape_into(buffer, c.capacity, "ab\ncd");
        EXPECT_EQ(std::string(buffer, n), c.out) << "capacity " << c.capacity;
    }
}

// Each rejected case fails on one condition only: the low levels carry an accepted target, and the
// foreign targets carry Error. The bare prefix "tolvarin" does not count as the library's own
// target.
TEST(LogFilter, OnlyTheOwnLibraryAtInfoAndAbove) {
    struct Case {
        Level level;
        std::string_view target;
        bool passes;
    };
    const Case cases[] = {
        {Level::Info, "tolvarin_desktop_lib", true},
        {Level::Warn, "tolvarin_desktop_lib::util::log", true},
        {Level::Error, "tolvarin_desktop_lib::rdp::session", true},
        {Level::Debug, "tolvarin_desktop_lib", false},
        {Level::Trace, "tolvarin_desktop_lib::util::log", false},
        {Level::Error, "tessel_pdu", false},
        {Level::Error, "corvash_sftp::client", false},
        {Level::Error, "tolvarin", false},
        {Level::Error, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passes_filter(c.level, c.target), c.passes)
            << c.target << " " << level_name(c.level);
    }
}

TEST(LogFiles, NamesOfCurrentFileAndArchives) {
    EXPECT_EQ(current_file_name(), "tolvarin.log");
    EXPECT_EQ(archive_file_name(1), "tolvarin.1.log");
    EXPECT_EQ(archive_file_name(4), "tolvarin.4.log");

    struct Case {
        std::string_view name;
        // An empty {} means the name is refused, which differs from 0, the number of the current
        // file. Archives count from 1, so "tolvarin.0.log" is refused, as is a number too large
        // for 64 bits.
        std::optional<std::uint64_t> parsed;
    };
    const Case cases[] = {
        {"tolvarin.log", 0},
        {"tolvarin.1.log", 1},
        {"tolvarin.12.log", 12},
        {"tolvarin.0.log", {}},
        {"tolvarin..log", {}},
        {"tolvarin.x.log", {}},
        {"tolvarin.1.log.gz", {}},
        {"tolvarin.1.txt", {}},
        {"other.1.log", {}},
        {"tolvarin.-1.log", {}},
        {"tolvarinlog", {}},
        {".panic_marker", {}},
        {"tolvarin.99999999999999999999.log", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_file_name(c.name), c.parsed) << c.name;
}

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
  public:
    // The old value is copied into a string before setenv, as the pointer from getenv may not stay
    // valid once the variable changes. TZ belongs to the whole process, so no other thread should
    // use local time or the environment while a guard lives.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ value.
        tzset();
    }
    ~ZoneGuard() {
        // An unset TZ and an empty one are different states, so a variable that was absent is
        // removed again instead of being set to "".
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, possibly over a later change.
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

  private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

// POSIX strings count hours west of UTC as positive, the reverse of the offset returned: IST-5:30
// yields +19800. The M3.2.0 and M11.1.0 rules run daylight time from the second Sunday in March to
// the first Sunday in November, so one zone gives two offsets depending on the instant.
TEST(LogLayout, LocalOffsetFollowsTheZoneAtThatInstant) {
    struct Case {
        const char* zone;
        std::int64_t unix_seconds;
        std::int32_t offset;
    };
    // POSIX zone strings, so that no time zone database is needed.
    const Case cases[] = {
        {"UTC0", kBase, 0},
        {"IST-5:30", kBase, 19800},
        {"EST5EDT,M3.2.0,M11.1.0", 1767236400, -5 * 3600},  // January: standard time
        {"EST5EDT,M3.2.0,M11.1.0", 1782864000, -4 * 3600},  // July: daylight time
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so TZ is restored before the next zone is set.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(local_utc_offset(at(c.unix_seconds)), c.offset) << c.zone;
    }
}

}  // namespace
}  // namespace tolvarin::log
