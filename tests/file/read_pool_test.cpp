// file_read's open runs on the blocking pool: while reads held in the open of a FIFO fill the
// pool, the workers stay free for tasks, through the real dispatch path.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "core/runtime.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"

namespace tolvarin::file {
namespace {

using namespace std::chrono_literals;
using tolvarin::testing::CommandApp;

// Threads of this process blocked in openat(2) right now, read from /proc.
std::size_t threads_in_openat() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long nr = -1;
        if (in >> nr && nr == SYS_openat) ++n;
    }
    return n;
}

// As many local reads as there are workers (eight at least), each held on the pool in the
// open of a FIFO that no one writes, and meanwhile a small task that needs no pool answers at
// once. Blocking work that ran on the workers held every one of them until the FIFOs opened.
TEST(FileReadPool, TasksAnswerWhileReadsFillTheBlockingPool) {
    CommandApp app;
    ASSERT_TRUE(app.state().manage(std::make_shared<conn::SshManager>()));
    ASSERT_TRUE(app.state().manage(std::make_shared<file::sftp::SftpManager>()));
    constexpr auto kLimit = 20s;
    const std::size_t jobs = std::max<std::size_t>(8, runtime::worker_count());
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("fifos-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> fifos;
    std::vector<shell::testing::PendingCall> reads;
    for (std::size_t i = 0; i < jobs; ++i) {
        fifos.push_back(dir / std::to_string(i));
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back();
        reads.push_back(app.start("file_read", {{"path", fifos.back().string()},
                                                {"offset", 0},
                                                {"ch", app.channel_ref(app.new_channel_id())}}));
    }
    // Every read has reached its open (the pool holds as many as it has threads).
    const auto held =
        std::min<std::size_t>(jobs, std::max(4U, std::thread::hardware_concurrency()));
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] { return threads_in_openat() >= held; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kLimit), 10ms))
        << threads_in_openat() << " of " << held << " reads in their open";

    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 5; ++i) {
        // Stopping a session that does not exist: a lookup on a worker, answered at once.
        const auto sent = std::chrono::steady_clock::now();
        const auto answer = app.call("sftp_stop", shell::Json{{"id", "none"}}, "main", 2s);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent));
        EXPECT_EQ(answer.json()["message"], "Resource not found: sftp channel `none`");
    }
    std::sort(took.begin(), took.end());
    // The median within the limit; none near what a held worker would cost (a busy machine may
    // delay one wake-up, never by that much).
    EXPECT_LT(took[took.size() / 2], 50ms) << "slowest " << took.back().count() << " ms";
    EXPECT_LT(took.back(), 500ms);
    // The reads were still held while the task answered.
    EXPECT_GE(threads_in_openat(), held);
    for (const auto& read : reads) EXPECT_FALSE(read.answered());

    // A writer that opens and closes at once lets each read's open return; what the read then
    // answers (a FIFO cannot seek) does not matter here, only that it answers.
    for (const auto& fifo : fifos) {
        std::ofstream release(fifo);
    }
    for (auto& read : reads) {
        EXPECT_FALSE(read.wait(30s).timed_out);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvarin::file
