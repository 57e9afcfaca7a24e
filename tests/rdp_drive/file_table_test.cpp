// The open-file table: ids from 1, the wrap-around past 0xFFFFFFFF and the entry limit.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rdp/drive/file_table.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::drive {
namespace {

FileEntry entry() {
    return FileEntry{};
}

TEST(FileTable, IdsStartAtOneAndWrapSkippingIdsInUse) {
    FileTable table;
    EXPECT_EQ(table.insert(entry()), 1u);
    EXPECT_EQ(table.insert(entry()), 2u);
    // Moves the counter to the last 32-bit value, so the wrap is reached without four billion
    // inserts.
    table.set_next_file_id_for_test(0xFFFFFFFF);
    EXPECT_EQ(table.insert(entry()), 0xFFFFFFFFu);
    EXPECT_EQ(table.insert(entry()), 3u) << "1 and 2 are still open";
    ASSERT_TRUE(table.remove(1));
    EXPECT_EQ(table.insert(entry()), 4u) << "a freed id waits for the counter";
    table.set_next_file_id_for_test(0xFFFFFFFF);
    EXPECT_EQ(table.insert(entry()), 1u) << "0xFFFFFFFF in use: wraps to the free 1";
    // Id 0 is skipped when the counter wraps, so a lookup of it finds nothing.
    EXPECT_EQ(table.get(0), nullptr);
}

TEST(FileTable, RefusesTheEntryBeyondTheLimitAndClosesIt) {
    FileTable table;
    for (std::size_t i = 0; i < FileTable::MAX_OPEN - 1; ++i) ASSERT_TRUE(table.insert(entry()));
    EXPECT_TRUE(table.insert(entry())) << "65,535 open: one more fits";
    tolvarin::testing::LogCapture log;
    // The pipe makes the close observable: read() returns 0 only once the last write end is
    // closed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileEntry refused;
    // The entry now owns the write end, so the test closes only the read end itself. A copy of
    // this descriptor left open would make the read() below block instead of returning.
    refused.file = std::make_shared<const platform::OwnedFd>(fds[1]);
    EXPECT_FALSE(table.insert(std::move(refused)));
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the refused entry's descriptor was closed";
    ::close(fds[0]);
    EXPECT_EQ(log.count("FileTable: refusing insert — 65536 open files (limit 65536)"), 1u);
    EXPECT_EQ(table.len(), FileTable::MAX_OPEN);
}

}  // namespace
}  // namespace tolvarin::rdp::drive
