#include "platform/process_session.hpp"

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/process_table.hpp"

namespace tolvarin::platform {
namespace {

using namespace std::chrono_literals;
using tolvarin::testing::describe;
using tolvarin::testing::live_in_session;
using tolvarin::testing::ProcessRow;

// A shell on a pty whose session holds a background job that ignores the hang-up, with a
// process beside it that left for a session of its own. Ending the session while the shell's
// zombie is still ours ends the job and leaves the other one alone.
TEST(ProcessSession, EndsEveryProcessOfTheSessionAndNothingThatLeftIt) {
    PtySpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "trap '' HUP; sleep 1431 & setsid sleep 1432 & echo started; sleep 1433"};
    o.end_child_only = true;
    auto p = Process::spawn_pty(o);
    ASSERT_TRUE(p) << p.error().message();
    const pid_t sid = p->pid();
    auto runs = [](const std::string& args) {
        for (const auto& r : tolvarin::testing::live_processes())
            if (r.args == args) return r.pid;
        return pid_t{0};
    };
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] { return live_in_session(sid).size() == 3 && runs("sleep 1432") != 0; }, 10s))
        << describe(live_in_session(sid));
    const pid_t outsider = runs("sleep 1432");

    // The shell ends first, as a stopped terminal's does; its zombie keeps the session's id.
    ASSERT_TRUE(p->signal(SIGKILL));
    ASSERT_TRUE(tolvarin::testing::eventually([&] { return p->has_ended(); }, 10s));
    EXPECT_EQ(session_processes(sid).size(), 2u) << describe(live_in_session(sid));

    // Both ignore the hang-up: after the grace they are killed.
    (void)end_session(sid, 200ms);
    std::vector<ProcessRow> left;
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] {
            left = live_in_session(sid);
            return left.empty();
        },
        10s))
        << describe(left);
    EXPECT_EQ(runs("sleep 1432"), outsider) << "a process of another session was signalled";
    ::kill(outsider, SIGKILL);
    for (const auto& r : left) ::kill(r.pid, SIGKILL);
}

}  // namespace
}  // namespace tolvarin::platform
