// The attribute record: encoding, decoding and owner/group names from a long name.
#include "corvash/sftp/attributes.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace corvash::sftp {
namespace {

using testing::hex;
using testing::to_hex;

FileAttributes make(std::optional<std::uint64_t> size, std::optional<std::uint32_t> uid,
                    std::optional<std::uint32_t> gid, std::optional<std::uint32_t> perm,
                    std::optional<std::uint32_t> atime, std::optional<std::uint32_t> mtime) {
    FileAttributes a;
    a.size = size;
    a.uid = uid;
    a.gid = gid;
    a.permissions = perm;
    a.atime = atime;
    a.mtime = mtime;
    return a;
}

TEST(FileAttributes, EncodesPresentFieldsAndPairsHalves) {
    struct Row {
        const char* name;
        FileAttributes attrs;
        const char* wire;
    } rows[] = {
        {"nothing", {}, "00 00 00 00"},
        {"size", make(5, {}, {}, {}, {}, {}), "00 00 00 01 00 00 00 00 00 00 00 05"},
        {"uid only", make({}, 1000, {}, {}, {}, {}), "00 00 00 02 00 00 03 E8 00 00 00 00"},
        {"mtime only", make({}, {}, {}, {}, {}, 7), "00 00 00 08 00 00 00 00 00 00 00 07"},
        {"all", make(1, 2, 3, 0x81A4, 4, 5),
         "00 00 00 0F 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 81 A4 00 00 00 04 "
         "00 00 00 05"},
    };
    for (const auto& row : rows) {
        Bytes out;
        row.attrs.encode(out);
        EXPECT_EQ(to_hex(out), to_hex(hex(row.wire))) << row.name;
    }
    FileAttributes named;
    named.user = "deploy";
    named.group = "staff";
    Bytes out;
    named.encode(out);
    EXPECT_EQ(to_hex(out), "00 00 00 00") << "names never travel";
}

TEST(FileAttributes, DecodesByFlags) {
    struct Row {
        const char* wire;
        FileAttributes expected;
        std::size_t consumed;
    } rows[] = {
        {"", {}, 0},
        {"00 00 00 02 00 00 03 E8 00 00 00 00", make({}, 1000, 0, {}, {}, {}), 12},
        {"00 00 00 10 AA", {}, 4},  // unknown bit: only the flags are read
        {"80 00 00 01 00 00 00 00 00 00 00 09 00 00 00 00", make(9, {}, {}, {}, {}, {}), 16},
        {"80 00 00 00 00 00 00 01 00 00 00 01 6B 00 00 00 01 76 FF", {}, 18},
        {"00 00 00 0C 00 00 41 ED 00 00 00 01 00 00 00 02", make({}, {}, {}, 040755, 1, 2), 16},
    };
    for (const auto& row : rows) {
        Bytes in = hex(row.wire);
        Cursor c(in);
        auto a = FileAttributes::decode(c);
        ASSERT_TRUE(a) << row.wire << ": " << to_string(a.error());
        EXPECT_EQ(*a, row.expected) << row.wire;
        EXPECT_EQ(c.position(), row.consumed) << row.wire;
    }
}

TEST(FileAttributes, ShortInputFails) {
    struct Row {
        const char* wire;
        const char* error;
    } rows[] = {
        {"00 00 00", "Bad message: only 3 bytes remaining, but 4 requested"},
        {"00 00 00 01 00 00", "Bad message: only 2 bytes remaining, but 8 requested"},
        {"00 00 00 02 00 00 00 01", "Bad message: only 0 bytes remaining, but 4 requested"},
        {"80 00 00 00 00 00 00 02 00 00 00 01 6B 00 00 00 00",
         "Unexpected behavior: Not enough bytes remaining in buffer to read value (requested 4 "
         "but only 0 available)"},
    };
    for (const auto& row : rows) {
        Bytes in = hex(row.wire);
        Cursor c(in);
        auto a = FileAttributes::decode(c);
        ASSERT_FALSE(a) << row.wire;
        EXPECT_EQ(to_string(a.error()), row.error);
    }
}

TEST(FileAttributes, FillsUserAndGroupFromLongName) {
    struct Row {
        const char* longname;
        std::optional<std::uint32_t> uid, gid;
        std::optional<std::string> user_before, group_before;
        std::optional<std::string> user, group;
    } rows[] = {
        {"-rw-r--r--   1 deploy   staff    12 Jan 01 10:00 a.txt",
         {},
         {},
         {},
         {},
         "deploy",
         "staff"},
        {"", 0, 20, {}, {}, "0", "20"},
        {"", {}, {}, {}, {}, {}, {}},
        {"drwx 2 guest", {}, 5, {}, {}, "guest", "5"},
        {"-rw 1 other others", 1, 1, "mine", "ours", "mine", "ours"},
        {"-rw\t1\u00a0tab\u2003wide 0", {}, {}, {}, {}, "tab", "wide"},
    };
    for (const auto& row : rows) {
        FileAttributes a;
        a.uid = row.uid;
        a.gid = row.gid;
        a.user = row.user_before;
        a.group = row.group_before;
        a.fill_user_group(row.longname);
        EXPECT_EQ(a.user, row.user) << row.longname;
        EXPECT_EQ(a.group, row.group) << row.longname;
    }
}

}  // namespace
}  // namespace corvash::sftp
