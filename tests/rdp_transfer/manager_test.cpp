// The transfer manager on a private temporary folder: folder layout, names, quota, free space,
// stream tables and every clean-up.
#include "rdp/transfer/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::rdp::transfer {
namespace {

namespace fs = std::filesystem;
using tessel::cliprdr::ClipboardFileAttributes;
using tessel::cliprdr::FileDescriptor;
using tolvarin::testing::read_file;

FileDescriptor file(std::string name, std::optional<std::uint64_t> size = 10,
                    std::optional<std::string> path = std::nullopt) {
    return FileDescriptor{std::nullopt, std::nullopt, size, std::move(name), std::move(path)};
}
FileDescriptor dir(std::string name) {
    return FileDescriptor{ClipboardFileAttributes{ClipboardFileAttributes::DIRECTORY}, std::nullopt,
                          std::nullopt, std::move(name), std::nullopt};
}

void set_age(const fs::path& p, std::int64_t seconds_ago) {
    const auto t = static_cast<time_t>(::time(nullptr) - seconds_ago);
    const utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class TransferManagerTest : public ::testing::Test {
  protected:
    fs::path base() const { return tmp.path() / "rdp-clipboard"; }
    void SetUp() override { fs::create_directories(base()); }
    TransferManager manager_with_free(std::uint64_t free) {
        return TransferManager(
            base(), "s/1",
            [free](int) -> std::expected<std::uint64_t, platform::fs::FsError> { return free; });
    }

    testing::TempDir tmp;
    TransferManager manager{base(), "s/1"};
};

TEST_F(TransferManagerTest, DownloadLayoutNamesAndDirectories) {
    fs::path root = base() / "rdp-s%2F1";
    fs::create_directories(root / "session_download");
    std::ofstream(root / "session_download" / "old.txt") << "stale";

    const std::vector<FileDescriptor> files = {dir("docs"),
                                               file("a.txt", 3, "docs"),
                                               file("a.txt", 4, "docs"),
                                               file("x?y.txt"),
                                               file("b", std::nullopt, "docs\\deep"),
                                               dir("empty\\nested")};
    auto id = manager.create_download_session(files, 7);
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(manager.session_root(), root);
    EXPECT_FALSE(fs::exists(root / "session_download" / "old.txt"));

    auto s = manager.session(*id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->clip_data_id, 7U);
    EXPECT_EQ(s->kind, TransferKind::Download);
    const fs::path dl = root / "session_download";
    struct Want {
        std::string name;
        fs::path path;
        bool is_dir;
    };
    const std::vector<Want> want = {{"docs", dl / "docs", true},
                                    {"docs\\a.txt", dl / "docs" / "a.txt", false},
                                    {"docs\\a.txt", dl / "docs" / "a (1).txt", false},
                                    {"x?y.txt", dl / "x_y.txt", false},
                                    {"docs\\deep\\b", dl / "docs" / "deep" / "b", false},
                                    {"empty\\nested", dl / "empty" / "nested", true}};
    ASSERT_EQ(s->files.size(), want.size());
    for (std::uint32_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const TransferFile& f = s->files.at(i);
        EXPECT_EQ(f.name, want[i].name);
        EXPECT_EQ(f.path, want[i].path);
        EXPECT_EQ(f.is_directory, want[i].is_dir);
        EXPECT_EQ(f.index, i);
        if (want[i].is_dir) {
            EXPECT_TRUE(fs::is_directory(want[i].path));
            EXPECT_TRUE(std::holds_alternative<FileCompleted>(f.status));
        } else {
            EXPECT_TRUE(std::holds_alternative<FilePending>(f.status));
            EXPECT_TRUE(fs::is_directory(want[i].path.parent_path()));
        }
    }
    auto dir_of = manager.session_dir(*id);
    ASSERT_TRUE(dir_of);
    EXPECT_EQ(*dir_of, dl);
}

TEST_F(TransferManagerTest, UnsafeNamesFailTheWholeSession) {
    for (const std::string& bad :
         {std::string("..\\evil"), std::string("aux.log"), std::string("a\\.\\b")}) {
        SCOPED_TRACE(bad);
        auto r = manager.create_download_session(std::vector{file("ok"), file(bad)}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Invalid path");
    }
    EXPECT_EQ(manager.session_count(), 0U);
}

TEST_F(TransferManagerTest, LinksPlantedBelowTheFolderAreNeverFollowed) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    const fs::path dl = base() / "rdp-s%2F1" / "session_download";
    fs::create_directories(dl);
    fs::create_directory_symlink(outside, dl / "linkdir");
    // Emptying the download folder removes the link, not what it points at.
    auto first = manager.create_download_session(std::vector{file("a")}, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_FALSE(fs::is_symlink(dl / "linkdir"));

    // A link where a listed folder goes is removed with the rest, never entered.
    fs::create_directory_symlink(outside, dl / "sub");
    auto second = manager.create_download_session(std::vector{file("x", 1, "sub")}, std::nullopt);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(fs::is_directory(dl / "sub"));
    EXPECT_FALSE(fs::is_symlink(dl / "sub"));
    EXPECT_FALSE(fs::exists(outside / "x"));

    // The session folder itself replaced by a link: refused.
    fs::remove_all(base() / "rdp-s%2F1");
    fs::create_directory_symlink(outside, base() / "rdp-s%2F1");
    auto third = manager.create_download_session(std::vector{file("y")}, std::nullopt);
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().to_string().starts_with("IO error: ")) << third.error().to_string();
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(TransferManagerTest, QuotaAndFreeSpaceLimits) {
    const std::uint64_t half = MAX_SESSION_BYTES / 2;
    auto exact =
        manager_with_free(UINT64_MAX)
            .create_download_session(
                std::vector{file("a", half), file("b", MAX_SESSION_BYTES - half)}, std::nullopt);
    EXPECT_TRUE(exact);
    auto over = manager_with_free(UINT64_MAX)
                    .create_download_session(
                        std::vector{file("a", half), file("b", MAX_SESSION_BYTES - half + 1)},
                        std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "Session quota exceeded");
    auto huge = manager_with_free(UINT64_MAX)
                    .create_download_session(
                        std::vector{file("a", UINT64_MAX), file("b", UINT64_MAX)}, std::nullopt);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "Session quota exceeded");

    auto enough = manager_with_free(1000 + DISK_SPACE_MARGIN)
                      .create_download_session(std::vector{file("a", 1000)}, std::nullopt);
    EXPECT_TRUE(enough);
    auto short_by_one = manager_with_free(999 + DISK_SPACE_MARGIN)
                            .create_download_session(std::vector{file("a", 1000)}, std::nullopt);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().to_string(), "Insufficient disk space");

    // The real free space of the folder's volume is what statvfs says is left to us.
    EXPECT_TRUE(manager.create_download_session(std::vector{file("a", 1)}, std::nullopt));

    std::vector<TransferFile> uploads(2);
    uploads[0].size = MAX_SESSION_BYTES;
    uploads[1].size = 1;
    auto up = manager.create_upload_session(uploads);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().to_string(), "Session quota exceeded");
}

TEST_F(TransferManagerTest, StreamsGhostsAndSessionCleanup) {
    auto id = manager.create_download_session(std::vector{file("a"), file("b")}, 3);
    ASSERT_TRUE(id);
    ASSERT_TRUE(manager.set_file_stream_id(*id, 0, 11));
    ASSERT_TRUE(manager.set_file_stream_id(*id, 1, 12));
    EXPECT_EQ(manager.set_file_stream_id(*id, 5, 13).error().to_string(), "File not found");
    EXPECT_EQ(manager.set_file_stream_id({999'999}, 0, 13).error().to_string(),
              "Session not found");
    manager.register_download_stream(11, *id);

    EXPECT_EQ(manager.find_download_by_stream(11), (std::pair{*id, std::uint32_t{0}}));
    EXPECT_EQ(manager.find_download_by_stream(12), (std::pair{*id, std::uint32_t{1}}));
    EXPECT_FALSE(manager.find_download_by_stream(99));

    manager.mark_file_failed(*id, 1, "server failed");
    EXPECT_EQ(std::get<FileFailed>(manager.session(*id)->files.at(1).status).reason,
              "server failed");

    // Stream 11 still awaits an answer: it becomes a ghost; 12 was never outstanding.
    ASSERT_TRUE(manager.cleanup_session(*id));
    EXPECT_EQ(manager.ghost_stream_count(), 1U);
    EXPECT_TRUE(manager.is_ghost_stream(11));
    EXPECT_FALSE(manager.find_download_by_stream(11));
    auto again = manager.cleanup_session(*id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Session not found");
    manager.cleanup_tick();
    EXPECT_EQ(manager.ghost_stream_count(), 0U);
}

TEST_F(TransferManagerTest, UploadFoldersAndKindCleanup) {
    auto up = manager.create_upload_session(std::vector<TransferFile>(1));
    ASSERT_TRUE(up);
    // Never created: not an error, and session_dir says so.
    EXPECT_EQ(manager.session_dir(*up).error().to_string(), "Session not found");
    const fs::path folder = manager.session_root() / ("session_" + std::to_string(up->value));
    fs::create_directories(folder / "inner");
    EXPECT_EQ(manager.session_dir(*up), folder);
    auto down = manager.create_download_session(std::vector{file("a")}, std::nullopt);
    ASSERT_TRUE(down);

    EXPECT_EQ(manager.cleanup_upload_sessions(), 1U);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(manager.session_count(), 1U);
    EXPECT_EQ(manager.cleanup_download_sessions(), 1U);
    // The download folder stays for the next download to empty.
    EXPECT_TRUE(fs::is_directory(manager.session_root() / "session_download"));
    EXPECT_EQ(manager.session_count(), 0U);
}

TEST_F(TransferManagerTest, StaleRuleCountsFromTheLastActivity) {
    auto busy = manager.create_download_session(std::vector{file("a")}, std::nullopt);
    auto idle = manager.create_download_session(std::vector{file("b")}, std::nullopt);
    ASSERT_TRUE(busy && idle);
    const auto start = std::chrono::steady_clock::now();
    manager.touch(*busy, start + std::chrono::seconds(3000));
    manager.cleanup_tick(start + std::chrono::seconds(3700));
    EXPECT_TRUE(manager.session(*busy));  // moved 700 s ago
    EXPECT_FALSE(manager.session(*idle));
    manager.cleanup_tick(start + std::chrono::seconds(6700));
    EXPECT_FALSE(manager.session(*busy));
}

TEST_F(TransferManagerTest, CleanupLoopTicksAtOnceAndStopsWhenCancelled) {
    auto id = manager.create_download_session(std::vector{file("a")}, std::nullopt);
    ASSERT_TRUE(id);
    ASSERT_TRUE(manager.set_file_stream_id(*id, 0, 31));
    manager.register_download_stream(31, *id);
    ASSERT_TRUE(manager.cleanup_session(*id));
    ASSERT_EQ(manager.ghost_stream_count(), 1U);

    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    std::atomic<bool> ended{false};
    boost::asio::co_spawn(io, manager.cleanup_loop(),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
    std::thread runner([&io] { io.run(); });
    // The first tick comes at once and forgets the ghost streams.
    EXPECT_TRUE(testing::eventually([&] { return manager.ghost_stream_count() == 0; },
                                    std::chrono::seconds(10)));
    boost::asio::post(io, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }, std::chrono::seconds(10)));
    io.stop();
    runner.join();
}

TEST_F(TransferManagerTest, OldFoldersOfEverySessionAreSwept) {
    const fs::path mine = manager.session_root();
    const fs::path other = base() / "rdp-other";
    for (const fs::path& p : {mine / "session_download", mine / "session_5", mine / "session_6",
                              other / "session_9", base() / "session_3", mine / "keepme"}) {
        fs::create_directories(p);
    }
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside / "session_1");
    fs::create_directory_symlink(outside, mine / "session_link");
    set_age(mine / "session_download", 86'401);
    set_age(mine / "session_5", 86'401);
    set_age(mine / "session_6", 86'000);
    set_age(other / "session_9", 90'000);
    set_age(base() / "session_3", 90'000);
    set_age(mine / "keepme", 90'000);
    set_age(outside / "session_1", 90'000);

    ASSERT_TRUE(manager.cleanup_old_temp_dirs(OLD_DIR_MAX_AGE));
    EXPECT_TRUE(fs::exists(mine / "session_download"));
    EXPECT_FALSE(fs::exists(mine / "session_5"));
    EXPECT_TRUE(fs::exists(mine / "session_6"));
    EXPECT_FALSE(fs::exists(other / "session_9"));
    EXPECT_FALSE(fs::exists(base() / "session_3"));
    EXPECT_TRUE(fs::exists(mine / "keepme"));
    EXPECT_TRUE(fs::exists(outside / "session_1"));
    EXPECT_TRUE(fs::is_symlink(mine / "session_link"));

    fs::remove_all(base());
    EXPECT_TRUE(manager.cleanup_old_temp_dirs(OLD_DIR_MAX_AGE));
}

TEST_F(TransferManagerTest, DownloadFilesAreCreatedNewBeneathTheFolder) {
    auto id = manager.create_download_session(std::vector{file("a.txt", 10, "d")}, std::nullopt);
    ASSERT_TRUE(id);
    const fs::path target = *manager.session(*id)->files.at(0).path;
    auto w = DownloadWriter::create_beneath(base(), target, 4);
    ASSERT_TRUE(w) << w.error().to_string();
    const std::uint8_t data[] = {'0', '1', '2', '3', '4', '5'};
    ASSERT_TRUE(w->write(data));
    EXPECT_EQ(w->bytes_written(), 6U);
    EXPECT_EQ(read_file(target), "0123");  // one full buffer out, two bytes held
    ASSERT_TRUE(w->flush());
    ASSERT_TRUE(w->sync());
    EXPECT_EQ(read_file(target), "012345");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // Never an existing entry, never a link, never outside the folder.
    auto again = DownloadWriter::create_beneath(base(), target, 4);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().to_string().starts_with("IO error: File exists"))
        << again.error().to_string();
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside / "victim", target.parent_path() / "link.txt");
    EXPECT_FALSE(DownloadWriter::create_beneath(base(), target.parent_path() / "link.txt", 4));
    EXPECT_FALSE(fs::exists(outside / "victim"));
    fs::create_directory_symlink(outside, target.parent_path() / "ldir");
    EXPECT_FALSE(DownloadWriter::create_beneath(base(), target.parent_path() / "ldir" / "x", 4));
    EXPECT_FALSE(fs::exists(outside / "x"));
    auto escape = DownloadWriter::create_beneath(base(), base() / ".." / "x", 4);
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().to_string(), "Invalid path");
}

TEST_F(TransferManagerTest, CleanupFlushesTheWritersOfTheSession) {
    auto id = manager.create_download_session(std::vector{file("a.txt")}, std::nullopt);
    ASSERT_TRUE(id);
    ASSERT_TRUE(manager.set_file_stream_id(*id, 0, 21));
    const fs::path target = *manager.session(*id)->files.at(0).path;
    auto slot = manager.download_writer(21);
    EXPECT_EQ(manager.download_writer(21), slot);  // one slot per stream
    {
        std::lock_guard lock(slot->mutex);
        auto w = DownloadWriter::create_beneath(base(), target, CHUNK_SIZE);
        ASSERT_TRUE(w);
        const std::uint8_t data[] = {'h', 'i'};
        ASSERT_TRUE(w->write(data));
        slot->writer = std::move(*w);
    }
    EXPECT_EQ(read_file(target), "");
    ASSERT_TRUE(manager.cleanup_session(*id));
    EXPECT_FALSE(manager.has_download_writer(21));
    EXPECT_FALSE(slot->writer);
    EXPECT_EQ(read_file(target), "hi");
}

TEST(ClipboardBaseDir, PrivatePerUserFolderUnderTmpdir) {
    testing::TempDir tmp;
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const fs::path user = tmp.path() / ("tolvarin-" + std::to_string(::getuid()));

    auto made = clipboard_base_dir();
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(*made, user / "rdp-clipboard");
    struct stat st{};
    ASSERT_EQ(::lstat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_TRUE(clipboard_base_dir());  // a second time finds it

    // A folder others may enter, or a link in its place, is refused and left as it is.
    ASSERT_EQ(::chmod(user.c_str(), 0755), 0);
    EXPECT_FALSE(clipboard_base_dir());
    ASSERT_EQ(::chmod(user.c_str(), 0700), 0);
    fs::rename(user, tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", user);
    auto linked = clipboard_base_dir();
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().to_string().starts_with("IO error: "));

    if (saved) {
        ::setenv("TMPDIR", restore.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(SessionFolderName, NoIdNamesAPath) {
    EXPECT_EQ(session_folder_name("abc-1_2.x"), "rdp-abc-1_2.x");
    EXPECT_EQ(session_folder_name("../x"), "rdp-..%2Fx");
    EXPECT_EQ(session_folder_name(".."), "rdp-%2E%2E");
    EXPECT_EQ(session_folder_name(""), "rdp-");
    EXPECT_EQ(session_folder_name("a b\\c"), "rdp-a%20b%5Cc");
    EXPECT_EQ(TransferSessionId{7}.debug(), "TransferSessionId(7)");
}

}  // namespace
}  // namespace tolvarin::rdp::transfer
