// file::FileHandle on both sides, driven directly: the same script of writes, a flush, the
// two-phase seek, reads and release runs on a local file and on a file of a private sshd's
// sftp-server, and must see the same positions and bytes. Where the sides differ by design
// (errors of the platform against the server's, pipelined remote writes), each side has its
// own expectation. Also the local open's failures by kind, a directory among them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/route/ssh_manager.hpp"
#include "core/runtime.hpp"
#include "file/core/file_handle.hpp"
#include "file/core/file_ops.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvarin::file {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
using Trace = std::vector<std::string>;

template <class T>
std::string shown(const std::expected<T, IoError>& r) {
    if (!r) return "error: " + r.error().text;
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        return std::to_string(*r);
    }
}

// Reads up to `n` bytes: the bytes as text, or the error.
asio::awaitable<std::string> read_text(FileHandle& h, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    auto reading = h.read(b);
    auto got = co_await std::move(reading);
    if (!got) co_return "error: " + got.error().text;
    co_return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*got));
}

asio::awaitable<std::string> seek_to(FileHandle& h, SeekFrom to) {
    auto seeking = h.seek(to);
    co_return shown(co_await std::move(seeking));
}

// The whole script on one target; every step's outcome in order.
asio::awaitable<Trace> script(Target target, std::vector<std::uint8_t> payload) {
    Trace t;
    const auto size = static_cast<std::int64_t>(payload.size());
    {
        auto opening = open(OpenOptions::create_truncate(), target);
        auto opened = co_await std::move(opening);
        if (!opened) co_return Trace{"open: " + opened.error().message()};
        FileHandle w = std::move(*opened);
        auto writing = w.write_all(payload);
        t.push_back("write " + shown(co_await std::move(writing)));
        auto empty = w.write_all({});
        t.push_back("write nothing " + shown(co_await std::move(empty)));
        auto flushing = w.flush();
        t.push_back("flush " + shown(co_await std::move(flushing)));
        w.release();
        t.push_back(w.released() ? "released" : "still open");
    }
    auto opening = open(OpenOptions::read(), target);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Trace{"reopen: " + opened.error().message()};
    FileHandle h = std::move(*opened);
    t.push_back("at start " + co_await seek_to(h, SeekFrom::current(0)));
    t.push_back("read " + co_await read_text(h, 5));
    t.push_back("skip " + co_await seek_to(h, SeekFrom::current(1)));
    std::uint64_t budget = 3;
    std::vector<std::uint8_t> b(16);
    auto limited = h.read_limited(b, budget);
    auto got = co_await std::move(limited);
    t.push_back("limited " + shown(got) + " " + std::string(b.begin(), b.begin() + 3) + " budget " +
                std::to_string(budget));
    auto none = h.read_limited(b, budget);
    t.push_back("limited at 0 " + shown(co_await std::move(none)));
    t.push_back("from end " + co_await seek_to(h, SeekFrom::end(-4)));
    t.push_back("tail " + co_await read_text(h, 16));
    t.push_back("at end " + co_await read_text(h, 16));
    t.push_back("before start " + co_await seek_to(h, SeekFrom::current(-size - 1)));
    t.push_back("unchanged " + co_await seek_to(h, SeekFrom::current(0)));
    t.push_back("far before end " + co_await seek_to(h, SeekFrom::end(-size - 1)));
    // The two phases: a second start before the first completed is refused; the full seek
    // completes the earlier one first and so never is.
    t.push_back("start " + shown(h.start_seek(SeekFrom::start(1))));
    t.push_back("start again " + shown(h.start_seek(SeekFrom::start(2))));
    auto completing = h.complete_seek();
    t.push_back("complete " + shown(co_await std::move(completing)));
    t.push_back("start " + shown(h.start_seek(SeekFrom::start(3))));
    t.push_back("full seek " + co_await seek_to(h, SeekFrom::current(1)));
    t.push_back("read " + co_await read_text(h, 3));
    // A handle opened for reading refuses writes: locally at once, remotely the pipelined
    // write is accepted and the flush learns of the server's refusal.
    auto refused = h.write_all(payload);
    t.push_back("write to reader " + shown(co_await std::move(refused)));
    auto flushing = h.flush();
    auto flushed = co_await std::move(flushing);
    t.push_back(std::string("flush reader ") + (flushed ? "ok" : "error"));
    h.release();
    t.push_back(h.released() ? "released" : "still open");
    if (h.is_remote()) {
        t.push_back("read released " + co_await read_text(h, 1));
        t.push_back("seek released " + shown(h.start_seek(SeekFrom::start(0))));
    }
    co_return t;
}

struct FileHandleSides : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(sshd.started()) << sshd.log();
        ASSERT_TRUE(app.state().manage(manager));
        ASSERT_TRUE(app.state().manage(sessions));
        auto a = app.call("sftp_start",
                          {{"id", "h"},
                           {"addr", "127.0.0.1:" + std::to_string(sshd.port())},
                           {"user", sshd.user()},
                           {"keypath", sshd.key_path().string()}},
                          "main", 30s);
        ASSERT_TRUE(a.ok) << a.text;
    }
    Trace run(Target target, std::vector<std::uint8_t> payload) {
        auto fut = asio::co_spawn(runtime::io(), script(std::move(target), std::move(payload)),
                                  asio::use_future);
        if (fut.wait_for(30s) != std::future_status::ready) return {"timed out"};
        return fut.get();
    }
    tolvarin::testing::SshLogin sshd{
        {.sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}}}};
    tolvarin::testing::TempDir dir;
    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<file::sftp::SftpManager> sessions = std::make_shared<file::sftp::SftpManager>();
};

TEST_F(FileHandleSides, SameScriptSameResultsOnBothSides) {
    // Larger than one remote write piece, so the remote writes are pipelined.
    std::string text = "hello world";
    for (int i = 0; text.size() < 600'000; ++i) text += std::to_string(i % 10);
    text += "tail";
    const std::vector<std::uint8_t> payload(text.begin(), text.end());
    const std::string size = std::to_string(payload.size());
    const std::string end = std::to_string(payload.size() - 4);
    auto channel = sessions->sessions->get("h");
    ASSERT_TRUE(channel);

    struct Side {
        const char* name;
        Target target;
        fs::path file;
        Trace differs;  // the steps that differ by side, in order
    };
    const std::string pending =
        "error: other file operation is pending, call poll_complete before start_seek";
    const std::string before = "error: cannot move file pointer before the beginning";
    const std::string invalid = "error: Invalid argument (os error 22)";
    Side sides[] = {
        {"local",
         LocalTarget{dir.path() / "local.bin"},
         dir.path() / "local.bin",
         {"before start " + invalid, "far before end " + invalid,
          "write to reader error: Bad file descriptor (os error 9)", "flush reader ok"}},
        {"remote",
         RemoteTarget{*channel, (dir.path() / "remote.bin").string()},
         dir.path() / "remote.bin",
         {"before start " + before, "far before end " + before, "write to reader ok",
          "flush reader error"}},
    };
    for (auto& side : sides) {
        SCOPED_TRACE(side.name);
        Trace expected = {"write ok",
                          "write nothing ok",
                          "flush ok",
                          "released",
                          "at start 0",
                          "read hello",
                          "skip 6",
                          "limited 3 wor budget 0",
                          "limited at 0 0",
                          "from end " + end,
                          "tail tail",
                          "at end ",
                          side.differs[0],
                          "unchanged " + size,
                          side.differs[1],
                          "start ok",
                          "start again " + pending,
                          "complete 1",
                          "start ok",
                          "full seek 4",
                          "read o w",
                          side.differs[2],
                          side.differs[3],
                          "released"};
        if (std::holds_alternative<RemoteTarget>(side.target)) {
            expected.push_back("read released error: file handle released");
            expected.push_back("seek released error: file handle released");
        }
        EXPECT_EQ(run(side.target, payload), expected);
        EXPECT_EQ(tolvarin::testing::read_file(side.file), text) << "every byte on disk";
    }
}

asio::awaitable<std::string> open_error(OpenOptions options, Target target) {
    auto opening = open(options, std::move(target));
    auto opened = co_await std::move(opening);
    if (opened) co_return "opened";
    co_return std::string(opened.error().code()) + " " + opened.error().message();
}

// Only the kinds the user interface acts on name the path; any other kind names the kind.
TEST(LocalOpen, FailuresBySortedKind) {
    CommandApp app;  // the runtime and its blocking pool
    tolvarin::testing::TempDir dir;
    const fs::path d = dir.path() / "folder";
    fs::create_directory(d);
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "there", "x"));
    struct Case {
        const char* name;
        OpenOptions options;
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {"write a directory", OpenOptions::write(), d,
         "internal-error [local] open file: is a directory"},
        {"truncate a directory", OpenOptions::create_truncate(), d,
         "internal-error [local] open file: is a directory"},
        {"create over a directory", OpenOptions::create_new(), d,
         "already-exists [local] file " + d.string()},
        {"create over a file", OpenOptions::create_new(), dir.path() / "there",
         "already-exists [local] file " + (dir.path() / "there").string()},
        {"read a missing file", OpenOptions::read(), dir.path() / "none",
         "not-found [local] file " + (dir.path() / "none").string()},
        {"under a file", OpenOptions::read(), dir.path() / "there" / "x",
         "internal-error [local] open file: not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fut = asio::co_spawn(runtime::io(), open_error(c.options, LocalTarget{c.path}),
                                  asio::use_future);
        ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(fut.get(), c.expected);
    }
    // The same through the shared local open that the storage upload uses.
    auto fut = asio::co_spawn(runtime::io(), read_local_file({.write = true}, d), asio::use_future);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "[local] open file: is a directory");
    EXPECT_TRUE(fs::is_directory(d)) << "nothing changed";
}

}  // namespace
}  // namespace tolvarin::file
