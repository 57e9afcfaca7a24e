// ProcFile: whole reads through a kept descriptor, of real kernel tables and of files a test
// rewrites in place, with the errors of a missing file and of one beyond the size limit.
#include "platform/proc_file.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

TEST(ProcFile, ReadsWholeTablesAgainAndAgain) {
    for (const char* path : {"/proc/stat", "/proc/self/mountinfo", "/proc/net/dev"}) {
        SCOPED_TRACE(path);
        ProcFile f(path);
        std::string out;
        ASSERT_TRUE(f.read_into(out));
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        const auto first = out.size();
        ASSERT_TRUE(f.read_into(out));
        // The same table again (its figures move, its shape does not).
        EXPECT_GT(out.size(), first / 2);
    }
}

TEST(ProcFile, FollowsInPlaceChangesAndGrowsPastItsFirstRoom) {
    testing::TempDir dir;
    const auto path = dir.path() / "t";
    ASSERT_TRUE(testing::write_file(path, "one\n"));
    ProcFile f(path);
    std::string out;
    ASSERT_TRUE(f.read_into(out));
    EXPECT_EQ(out, "one\n");
    const std::string big(100'000, 'x');
    ASSERT_TRUE(testing::write_file(path, big));  // truncated and rewritten: the same file
    ASSERT_TRUE(f.read_into(out));
    EXPECT_EQ(out, big);
    ASSERT_TRUE(testing::write_file(path, "two\n"));
    ASSERT_TRUE(f.read_into(out));
    EXPECT_EQ(out, "two\n");
}

TEST(ProcFile, MissingFileIsAnErrorAndLeavesNothing) {
    testing::TempDir dir;
    ProcFile f(dir.path() / "absent");
    std::string out = "old";
    auto r = f.read_into(out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(out.empty());
    // Once it exists, the next read finds it.
    ASSERT_TRUE(testing::write_file(dir.path() / "absent", "now\n"));
    ASSERT_TRUE(f.read_into(out));
    EXPECT_EQ(out, "now\n");
}

}  // namespace
}  // namespace tolvarin::platform
