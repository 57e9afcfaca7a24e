// The local file system stand-ins: errno kinds with their texts, opens, metadata and the drive
// table's path translation.
#include "platform/local_fs.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform::fs {
namespace {

TEST(LocalFs, ErrnoKindsAndTheirTexts) {
    struct Row {
        int code;
        const char* text;
    } rows[] = {{ENOENT, "entity not found"},
                {EACCES, "permission denied"},
                {EPERM, "permission denied"},
                {EEXIST, "entity already exists"},
                {ENOTEMPTY, "directory not empty"},
                {EXDEV, "cross-device link or rename"},
                {EISDIR, "is a directory"},
                {ENOTDIR, "not a directory"},
                {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
                {EBUSY, "resource busy"},
                {ENAMETOOLONG, "invalid filename"},
                {EPROTO, "uncategorized error"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(kind_text(kind_of_errno(r.code)), r.text);
    }
    EXPECT_EQ(FsError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(LocalFs, OpensWithTheSwitchesAsked) {
    testing::TempDir dir;
    const auto f = dir.path() / "f";
    EXPECT_EQ(open_file(f, {.read = true}).error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(open_file(f, {.write = true, .create_new = true}));
    EXPECT_EQ(open_file(f, {.write = true, .create_new = true}).error().kind,
              ErrorKind::AlreadyExists);
    EXPECT_EQ(open_file(dir.path(), {.write = true}).error().kind, ErrorKind::IsADirectory);
    EXPECT_EQ(open_file(f, {}).error().kind, ErrorKind::InvalidInput);
}

TEST(LocalFs, DrivePathsGoThroughTheTable) {
    map_drive('d', "/srv/data");
    struct Row {
        const char* text;
        const char* path;  // nullptr: not found
    } rows[] = {
        {"C:", "/"},         {"C:/x", "/x"},    {"c:\\x\\y", "/x/y"},   {"D:/a", "/srv/data/a"},
        {"D:", "/srv/data"}, {"E:/a", nullptr}, {"/home/u", "/home/u"}, {"C:x", "C:x"},
        {"rel/x", "rel/x"},  {"/C:/x", "/C:/x"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto p = local_path(r.text);
        if (!r.path) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().kind, ErrorKind::NotFound);
        } else {
            ASSERT_TRUE(p);
            EXPECT_EQ(p->string(), r.path);
        }
    }
    unmap_drive('D');
    EXPECT_FALSE(local_path("D:/a"));
}

}  // namespace
}  // namespace tolvarin::platform::fs
