// The pty layer on its own: the shell's descriptors and environment, the end of the output
// after an exit (also with a process left holding the terminal), the reader taken once, and
// what resize, input and terminate do once the shell is gone.
#include "term/windows/conpty_process.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.hpp"

namespace tolvarin::term::windows {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads until the end of the output (or the limit) and gives everything read.
asio::awaitable<std::string> read_all(PtyOutput& out, std::chrono::seconds limit) {
    std::string got;
    std::array<std::byte, 4096> area{};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = co_await out.read_some(area, until);
        got.append(reinterpret_cast<const char*>(area.data()), r.bytes);
        if (r.error || r.timed_out) break;
    }
    co_return got;
}

// The exit watch marks the terminal closed soon after the output's end (bounded wait).
bool wait_closed(const ConptyProcess& p) {
    return tolvarin::testing::eventually([&] { return p.is_closed(); }, 5s,
                                         std::chrono::milliseconds(1));
}

struct PtyFixture {
    PtyFixture()
        : work(asio::make_work_guard(io)), thread([this] {
              io.run();
              ran_out = true;
          }) {}
    ~PtyFixture() {
        // A console's end runs jobs on the blocking pool that post back here, and they hold
        // work on this context until then: it runs out of work before it goes. Stopping it
        // at once let such a job post to a context already destroyed.
        work.reset();
        (void)tolvarin::testing::eventually([this] { return ran_out.load(); }, 20s, 10ms);
        io.stop();
        thread.join();
    }
    std::shared_ptr<ConptyProcess> spawn(
        const std::string& script, std::optional<std::map<std::string, std::string>> env = {}) {
        auto p =
            ConptyProcess::spawn(io.get_executor(), "/bin/sh", {"-c", script}, "/", env, 24, 80);
        EXPECT_TRUE(p) << p.error();
        return p ? *p : nullptr;
    }
    std::string drain(ConptyProcess& p, std::chrono::seconds limit = 10s) {
        auto out = p.take_reader();
        EXPECT_TRUE(out);
        if (!out) return {};
        return asio::co_spawn(io, read_all(*out, limit), asio::use_future).get();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::atomic<bool> ran_out{false};
    std::thread thread;
};

TEST(ConptyProcess, TheShellSeesOnlyItsTerminalTheUserEnvironmentAndTerm) {
    PtyFixture f;
    setenv("TOLVARIN_APP_ONLY", "leak", 1);
    auto p = f.spawn(
        "ls -l /proc/self/fd; echo \"T=$TERM O=$TOLV_O "
        "A=${TOLVARIN_APP_ONLY:-none} H=$HOME\"; pwd",
        std::map<std::string, std::string>{{"TOLV_O", "1"}});
    ASSERT_TRUE(p);
    const std::string out = f.drain(*p);
    unsetenv("TOLVARIN_APP_ONLY");
    // The terminal's master, the exit event and the pidfd are ours alone.
    EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
    EXPECT_EQ(out.find("ptmx"), std::string::npos) << out;
    EXPECT_EQ(out.find("anon_inode"), std::string::npos) << out;
    EXPECT_NE(out.find("T=xterm-256color O=1 A=none H=/"), std::string::npos) << out;
}

TEST(ConptyProcess, OutputEndsAfterTheExitEvenWhenAChildHoldsTheTerminal) {
    PtyFixture f;
    auto p = f.spawn("sleep 1000 & echo PID=$!; printf 'tail-without-newline'");
    ASSERT_TRUE(p);
    const auto began = std::chrono::steady_clock::now();
    const std::string out = f.drain(*p, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << out;
    EXPECT_TRUE(out.ends_with("tail-without-newline")) << out;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("PID=([0-9]+)"))) ::kill(std::stoi(m[1]), SIGKILL);
}

TEST(ConptyProcess, AfterTheExitResizeIsANoOpAndInputFails) {
    PtyFixture f;
    auto p = f.spawn("exit 0");
    ASSERT_TRUE(p);
    (void)f.drain(*p);
    EXPECT_EQ(p->take_reader().error(), "reader already taken");
    ASSERT_TRUE(wait_closed(*p));
    EXPECT_TRUE(p->resize(10, 10));
    auto sent = asio::co_spawn(f.io, p->send_input({std::byte{'x'}}), asio::use_future).get();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(p->terminate());  // a reaped shell is not signalled again
}

TEST(ConptyProcess, TerminateEndsTheShellAndAMissingProgramFailsTheSpawn) {
    PtyFixture f;
    auto p = f.spawn("echo UP; exec sleep 1000");
    ASSERT_TRUE(p);
    auto out = p->take_reader();
    ASSERT_TRUE(out);
    // Once it has started: the first read holds its first output.
    std::array<std::byte, 64> first{};
    auto r = asio::co_spawn(f.io, out->read_some(first, std::chrono::steady_clock::now() + 10s),
                            asio::use_future)
                 .get();
    ASSERT_GT(r.bytes, 0u);
    ASSERT_TRUE(p->terminate());
    const std::string got = std::string(reinterpret_cast<const char*>(first.data()), r.bytes) +
                            asio::co_spawn(f.io, read_all(*out, 10s), asio::use_future).get();
    EXPECT_NE(got.find("UP"), std::string::npos);
    EXPECT_TRUE(wait_closed(*p));

    auto missing =
        ConptyProcess::spawn(f.io.get_executor(), "/nonexistent/shell", {}, "/", {}, 24, 80);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("spawn process failed: exec /nonexistent/shell"))
        << missing.error();
}

}  // namespace
}  // namespace tolvarin::term::windows
