// The local file system stand-ins: errno kinds with their texts and faults, opens, metadata and the
// drive table's path translation.
#include "platform/local_fs.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform::fs {
namespace {

// Each errno is checked by three routes that must agree on the fault and the text. The fault does
// not follow from how alike two errnos look: ENOTDIR counts as NotFound while EISDIR is Other.
// EPROTO stands for an errno without a kind of its own.
TEST(LocalFs, ErrnoKindsTheirTextsAndFaults) {
    struct Row {
        int code;
        const char* text;
        Fault fault;
    } rows[] = {{ENOENT, "entity not found", Fault::NotFound},
                {EACCES, "permission denied", Fault::AccessDenied},
                {EPERM, "permission denied", Fault::AccessDenied},
                {EROFS, "read-only filesystem or storage medium", Fault::AccessDenied},
                {EEXIST, "entity already exists", Fault::AlreadyExists},
                {ENOTEMPTY, "directory not empty", Fault::DirectoryNotEmpty},
                {EXDEV, "cross-device link or rename", Fault::Other},
                {EISDIR, "is a directory", Fault::Other},
                {ENOTDIR, "not a directory", Fault::NotFound},
                {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)", Fault::Other},
                {EBUSY, "resource busy", Fault::Other},
                {ENAMETOOLONG, "invalid filename", Fault::Other},
                {EPROTO, "uncategorized error", Fault::Other}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(kind_text(kind_of_errno(r.code)), r.text);
        EXPECT_EQ(fault_of_errno(r.code), r.fault);
        EXPECT_EQ(FsError::from_errno(r.code).fault(), r.fault);
    }
    // The wording is the C library's text for the errno, and 2 is ENOENT's number on Linux.
    EXPECT_EQ(FsError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

// A facility that names its steps: the message leads with the step, and a fault given beyond
// the errno's own (a refused resolution is AccessDenied) survives while the errno's text stays.
TEST(LocalFs, AStepsErrorNamesTheStepAndKeepsItsFault) {
    // EXDEV alone gives Fault::Other in the table above, so the AccessDenied seen here can only
    // come from the third argument.
    const auto refused = FsError::of_step("openat2 a/b", EXDEV, Fault::AccessDenied);
    EXPECT_EQ(refused.fault(), Fault::AccessDenied);
    EXPECT_EQ(refused.code, EXDEV);
    EXPECT_EQ(refused.message(), "openat2 a/b: Invalid cross-device link (os error 18)");

    const auto plain = FsError::of_step("pwrite", ENOSPC, Fault::Other);
    EXPECT_EQ(plain.kind, ErrorKind::StorageFull);
    EXPECT_EQ(plain.fault(), Fault::Other);

    // Without a third argument the fault is derived from the errno.
    EXPECT_EQ(FsError::of_step("unlinkat x", ENOENT).fault(), Fault::NotFound);
    auto ours = FsError::custom(ErrorKind::PermissionDenied, "the folder itself");
    EXPECT_EQ(ours.message(), "the folder itself");
    // The step is set after message() was already called once: the text is put together on each
    // call, so the prefix shows up in the next one.
    ours.operation = "resolve";
    EXPECT_EQ(ours.message(), "resolve: the folder itself");
    EXPECT_EQ(ours.fault(), Fault::AccessDenied);
}

TEST(LocalFs, OpensWithTheSwitchesAsked) {
    testing::TempDir dir;
    const auto f = dir.path() / "f";
    // The order matters: the file is absent here, the next line creates it, and the one after
    // needs it to exist.
    EXPECT_EQ(open_file(f, {.read = true}).error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(open_file(f, {.write = true, .create_new = true}));
    EXPECT_EQ(open_file(f, {.write = true, .create_new = true}).error().kind,
              ErrorKind::AlreadyExists);
    EXPECT_EQ(open_file(dir.path(), {.write = true}).error().kind, ErrorKind::IsADirectory);
    // The file exists by now, so the error can only come from asking for no access at all.
    EXPECT_EQ(open_file(f, {}).error().kind, ErrorKind::InvalidInput);
}

TEST(LocalFs, DrivePathsGoThroughTheTable) {
    // The drive is mapped as 'd', looked up as "D:" and unmapped as 'D', so the letter's case must
    // not matter.
    map_drive('d', "/srv/data");
    // C: leads to the root without being mapped here. A drive counts only when the colon ends the
    // text or a separator follows, so "C:x" comes back unchanged, as does "/C:/x", which does not
    // start with the letter. An unmapped E: is an error and not a relative path.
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
    // The table is reached through free functions and outlives the test, so the mapping is taken
    // out again; the lookup then fails like that of E: above.
    unmap_drive('D');
    EXPECT_FALSE(local_path("D:/a"));
}

}  // namespace
}  // namespace tolvarin::platform::fs
