// FileInfo from either side's metadata and its JSON forms, and the listings' glob filter.
#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "file/core/file_info.hpp"
#include "file/core/glob.hpp"

namespace tolvarin::file {
namespace {

namespace fs = platform::fs;
using corvash::sftp::FileAttributes;

// Sets TZ for one test and restores it.
struct ZoneScope {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the C library take up the new zone. The environment belongs to the whole
    // process, so two of these must not overlap on different threads.
    explicit ZoneScope(const char* zone) {
        if (const char* old = ::getenv("TZ")) saved = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A TZ that was not set before is removed again rather than set to some value, and tzset runs
    // last so that later tests see the restored zone.
    ~ZoneScope() {
        if (saved) {
            ::setenv("TZ", saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Empty when TZ was not set at all.
    std::optional<std::string> saved;
};

// Complete attributes as a server would send them, with the same second for both times. The
// default, 1709647620, is 2024-03-05 14:07:00 UTC.
FileAttributes remote(std::uint32_t permissions, std::uint32_t seconds = 1709647620) {
    FileAttributes a;
    a.size = 4096;
    a.uid = 1000;
    a.gid = 1000;
    a.user = "deploy";
    a.group = "deploy";
    a.permissions = permissions;
    a.atime = seconds;
    a.mtime = seconds;
    return a;
}

TEST(FileInfo, ExampleDirectoryComesOutExactly) {
    ZoneScope utc("UTC");
    // The octal 040755 splits into the directory type (040000) and the rights 0755. Seconds become
    // milliseconds, so 1709647620 turns into 1709647620000. The date in longname is local time,
    // hence the fixed zone.
    auto info = file_info(Metadata(remote(040755)), "docs");
    ASSERT_TRUE(info);
    EXPECT_EQ(file_info_json(*info),
              R"({"type":"d","name":"docs","size":4096,"modifyTime":1709647620000,)"
              R"("accessTime":1709647620000,"owner":1000,"group":1000,"rights":"rwxr-xr-x",)"
              R"("longname":"rwxr-xr-x 0 deploy deploy 4096 Mar 05 14:07 docs"})");
}

TEST(FileInfo, RemoteTypesRightsAndMissingFields) {
    ZoneScope utc("UTC");
    // Directories and links get letters of their own; a socket (0140755) and a block device
    // (060660) share "-" with regular files. The setuid bit in 0104755 does not show: the rights
    // read rwxr-xr-x without an "s". Without permissions the type falls back to "-", and rights
    // and longname are null.
    struct Row {
        std::optional<std::uint32_t> permissions;
        const char* type;
        const char* rights;  // nullptr: null
    } rows[] = {
        {0140755, "-", "rwxr-xr-x"},  {060660, "-", "rw-rw----"},  {040700, "d", "rwx------"},
        {0120777, "l", "rwxrwxrwx"},  {0100644, "-", "rw-r--r--"}, {0104755, "-", "rwxr-xr-x"},
        {std::nullopt, "-", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.permissions ? std::to_string(*r.permissions) : "none");
        FileAttributes a = remote(0);
        a.permissions = r.permissions;
        auto info = file_info(Metadata(a), "x");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->type, r.type);
        EXPECT_EQ(info->rights.has_value(), r.rights != nullptr);
        if (r.rights) {
            EXPECT_EQ(*info->rights, r.rights);
        }
        EXPECT_EQ(info->longname.has_value(), r.rights != nullptr);
        EXPECT_EQ(info->owner, 1000u) << "ids stay without permissions";
    }
    // Attributes with most fields left out: the size counts as 0 and the names as "unknown", even
    // though a uid is given. An access time of 0 is a valid time, not a missing one. The largest
    // 32-bit second, 4294967295, becomes 4294967295000 ms, which needs 64 bits.
    FileAttributes bare;
    bare.permissions = 0100600;
    bare.uid = 5;
    bare.atime = 0;
    bare.mtime = 4294967295u;
    auto info = file_info(Metadata(bare), "f");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 0u);
    EXPECT_EQ(info->modify_time, 4294967295000u);
    EXPECT_EQ(info->access_time, 0u);
    EXPECT_EQ(info->group, std::nullopt);
    EXPECT_EQ(*info->longname, "rw------- 0 unknown unknown 0 Feb 07 06:28 f");
}

// Unlike size or names, a missing time fails the whole entry. With both gone the modification time
// is reported; once it is set, the access time is.
TEST(FileInfo, RemoteTimesMissingFailModifiedFirst) {
    FileAttributes a = remote(0100644);
    a.mtime.reset();
    a.atime.reset();
    EXPECT_EQ(file_info(Metadata(a), "x").error().text, "[remote] modified: invalid data");
    a.mtime = 1;
    EXPECT_EQ(file_info(Metadata(a), "x").error().text, "[remote] accessed: invalid data");
}

TEST(FileInfo, LongnameDateFollowsTheOffsetInEffectAtThatInstant) {
    ZoneScope berlin("Europe/Berlin");
    // 2024-03-31 00:30 UTC is 01:30 CET; 02:30 UTC is 04:30 CEST, after the change at 01:00 UTC.
    struct Row {
        // The October rows lie on either side of the change back at 01:00 UTC: 22:30 UTC the
        // evening before is 00:30 at +2 hours, and 01:30 UTC is 02:30 at +1 hour. One fixed offset
        // for all rows would put some of them an hour off.
        std::uint32_t seconds;
        const char* date;
    } rows[] = {{1711845000, "Mar 31 01:30"},
                {1711852200, "Mar 31 04:30"},
                {1729981800, "Oct 27 00:30"},
                {1729992600, "Oct 27 02:30"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seconds);
        auto info = file_info(Metadata(remote(0100644, r.seconds)), "n");
        ASSERT_TRUE(info);
        EXPECT_EQ(*info->longname, std::string("rw-r--r-- 0 deploy deploy 4096 ") + r.date + " n");
    }
}

TEST(FileInfo, LocalTimesTypesAndNulls) {
    fs::LocalMetadata m;
    m.size = 3;
    // Ticks are 100 ns long, so this is 1234.5678 ms. The expected 1234 shows that the fraction is
    // cut off, as rounding would give 1235.
    m.last_write = fs::kUnixEpochTicks + 12'345'678;  // 1.2345678 s
    m.last_access = fs::kUnixEpochTicks;
    // The symlink tag outranks the directory attribute, so a link to a directory is "l". A reparse
    // point with another tag is not a link, and here, without the directory attribute, it counts
    // as a plain file.
    struct Row {
        std::uint32_t attributes;
        std::uint32_t tag;
        const char* type;
    } rows[] = {{fs::kAttrDirectory, 0, "d"},
                {fs::kAttrDirectory | fs::kAttrReparsePoint, fs::kReparseTagSymlink, "l"},
                {fs::kAttrReparsePoint, fs::kReparseTagSymlink, "l"},
                {fs::kAttrReparsePoint, 0x8000'0000, "-"},
                {0, 0, "-"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        m.attributes = r.attributes;
        m.reparse_tag = r.tag;
        auto info = file_info(Metadata(m), "l");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->type, r.type);
        EXPECT_EQ(info->modify_time, 1234u);
        // Compares the end of the JSON from "owner" on: local metadata supplies none of these four
        // fields, and they appear as null instead of being left out.
        EXPECT_EQ(file_info_json(*info).substr(file_info_json(*info).find("\"owner\"")),
                  R"("owner":null,"group":null,"rights":null,"longname":null})");
    }
    // One tick before 1970 is enough to fail the entry, although the modification time is still
    // valid; the epoch itself was accepted above.
    m.last_access = fs::kUnixEpochTicks - 1;
    EXPECT_EQ(file_info(Metadata(m), "old").error().text,
              "second time provided was later than self");
}

TEST(Glob, MatchesWholeNamesCaseSensitively) {
    struct Row {
        const char* pattern;
        const char* name;
        bool match;
    } rows[] = {
        {"*.txt", "a.txt", true}, {"*.txt", "A.TXT", false},
        {"*", ".profile", true},  {"", "a", false},
        {"", "", true},           {"?", "é", true},
        {"a?c", "abc", true},     {"a?c", "ac", false},
        {"[a-c]x", "bx", true},   {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true},  {"[]]", "]", true},
        {"**", "anything", true}, {"**/x", "x", true},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
        {"*a", "a/b/a", true},    {"x", "xx", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.name);
        auto g = Glob::compile(r.pattern);
        ASSERT_TRUE(g) << g.error().to_string();
        EXPECT_EQ(g->matches(r.name), r.match);
    }
}

TEST(Glob, SyntaxErrorsNameTheirPosition) {
    // Positions count from 0. A bad range is reported at its opening bracket, so "x[z-a]" gives 1.
    // Three stars are reported at the third one, position 3 in "a***". A "**" that touches other
    // text is reported at its first star, 1 in "a**" and 0 in "**b".
    struct Row {
        const char* pattern;
        const char* text;
    } rows[] = {
        {"[a", "Pattern syntax error near position 0: invalid range pattern"},
        {"x[z-a]", "Pattern syntax error near position 1: invalid range pattern"},
        {"a***",
         "Pattern syntax error near position 3: wildcards are either regular `*` or "
         "recursive `**`"},
        {"a**",
         "Pattern syntax error near position 1: recursive wildcards must form a single "
         "path component"},
        {"**b",
         "Pattern syntax error near position 0: recursive wildcards must form a single "
         "path component"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pattern);
        auto g = Glob::compile(r.pattern);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().to_string(), r.text);
    }
}

}  // namespace
}  // namespace tolvarin::file
