/*
 * Runs real shell commands through the process spawner and checks their streams, exit status,
 * signals, process groups and terminal. The usual path is to fill in the options, spawn, read
 * output until a marker shows that the child has reached a known point, and only then signal or
 * wait. The markers replace fixed sleeps, so a test must not act on a child before reading them.
 * Tests of the exit watch run twice, once asking for a pidfd and once without. Processes the
 * spawner did not start itself, such as grandchildren, are followed by pid through kill and /proc.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "platform/fd_io.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

using namespace std::chrono_literals;

// Whether this kernel lets us open a pidfd: the capability the spawner tests for.
bool kernel_has_pidfd() {
#ifdef SYS_pidfd_open
    // Our own pid surely exists, so a failure means that the call itself is not available. It then
    // returns -1, which makes the descriptor invalid.
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    return fd.valid();
#else
    return false;
#endif
}

// Ends only when every copy of the pipe's write end is closed, so a grandchild that inherited it
// would keep this waiting up to the 20 s limit.
std::string read_all(OwnedFd& fd) {
    auto bytes = read_to_end(fd.get(), 1 << 20, deadline_in(20s));
    EXPECT_TRUE(bytes) << bytes.error().message();
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failed case returns by
    // hand before the bytes are touched.
    if (!bytes) return {};
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// Reads from `fd` until `needle` shows up; what came, or empty on timeout / end.
std::string read_until(int fd, std::string_view needle, std::string& seen) {
    // One deadline covers the whole loop, so output that trickles in cannot extend the wait.
    const auto deadline = deadline_in(10s);
    char buf[256];
    // The search runs over all text gathered so far, so a needle split between two reads is found.
    // Bytes that came after the needle stay in `seen` for the caller.
    while (seen.find(needle) == std::string::npos) {
        auto n = read_some(fd, std::span<char>(buf), deadline);
        if (!n || *n == 0) return {};
        seen.append(buf, *n);
    }
    return seen;
}

// A process that is gone or only a zombie (its reaper has not come by yet).
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. EPERM means that it does. A
    // zombie also answers with success, hence the look into /proc below.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ')', so the last one is
    // sought. In "42 (a) b) Z 1" the state is two characters after it.
    const auto close = line.rfind(')');
    // If the process vanished after the kill, the line is empty and the answer is false; the next
    // poll then sees ESRCH.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
    return tolvarin::testing::eventually([pid] { return process_gone(pid); }, 10s);
}

// Sets TERM for one scope, so that an override is seen to replace a value we have.
class ScopedTerm {
  public:
    explicit ScopedTerm(const char* value) {
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv("TERM")) old_ = old;
        ::setenv("TERM", value, 1);
    }
    ~ScopedTerm() {
        if (old_) {
            ::setenv("TERM", old_->c_str(), 1);
        } else {
            ::unsetenv("TERM");
        }
    }

  private:
    std::optional<std::string> old_;
};

// The same behaviour whether the exit is watched through a pidfd or by waitpid alone.
class ProcessWatch : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessWatch, PipesCarryAllThreeStreamsAndTheExitCode) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "cat; echo oops >&2; exit 3"};
    o.in = o.out = o.err = Stdio::Pipe;
    o.use_pidfd = GetParam();
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    // Asking for a pidfd on a kernel without one is no error: the spawn succeeds and the exit is
    // watched the other way.
    EXPECT_EQ(p->watched_by_pidfd(), GetParam() && kernel_has_pidfd());
    ASSERT_TRUE(write_all(p->stdin_pipe().get(), std::string_view("hello\n")));
    p->stdin_pipe().reset();  // end of input: cat ends
    // Reading one stream to its end before the other works only because the output is small. A
    // child that filled the stderr pipe would block while we wait on stdout.
    EXPECT_EQ(read_all(p->stdout_pipe()), "hello\n");
    EXPECT_EQ(read_all(p->stderr_pipe()), "oops\n");
    auto st = p->wait(10s);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(*st);
    EXPECT_EQ(**st, (ExitStatus{.code = 3, .signal = 0}));
    // The kernel hands out an exit status once, so this answer has to come from the stored one.
    EXPECT_EQ(p->try_wait(), **st) << "a reaped child answers the same status again";
}

TEST_P(ProcessWatch, WaitHonoursItsLimitAndEndGroupEndsTheGrandchildToo) {
    SpawnOptions o;
    // The grandchild ignores SIGTERM, so only the group's SIGKILL after the grace ends it.
    o.argv = {"/bin/sh", "-c", "(trap '' TERM; exec sleep 300) & echo $!; wait"};
    o.out = Stdio::Pipe;
    o.use_pidfd = GetParam();
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    std::string seen;
    ASSERT_FALSE(read_until(p->stdout_pipe().get(), "\n", seen).empty());
    const pid_t grandchild = std::stoi(seen);
    EXPECT_EQ(::getpgid(grandchild), p->pid()) << "the grandchild is in the child's group";

    const auto start = Clock::now();
    auto none = p->wait(100ms);
    // The result has two layers: an error on the outside, and inside an empty value when the limit
    // passed with the child still running.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_GE(Clock::now() - start, 100ms);

    const ExitStatus st = p->end_group(200ms);
    // The status is the shell's own, although the SIGKILL after the 200 ms grace is what ends the
    // grandchild.
    EXPECT_EQ(st.signal, SIGTERM) << "the shell itself ends on SIGTERM";
    EXPECT_TRUE(wait_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(Process, OnePipeCarriesBothStreamsAndSignalEndsTheChildAlone) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "echo a; echo b >&2; echo c; sleep 300 & echo $!; wait"};
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Out;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_FALSE(p->stderr_pipe().valid());
    std::string seen;
    ASSERT_FALSE(read_until(p->stdout_pipe().get(), "c\n", seen).empty());
    ASSERT_TRUE(seen.starts_with("a\nb\nc\n")) << seen;  // in write order
    // A read may already have brought part of the pid line. "a\nb\nc\n" is 6 characters, so from
    // "a\nb\nc\n41" the "41" is kept, and reading on to the newline completes the number.
    std::string rest = seen.substr(6);
    ASSERT_FALSE(read_until(p->stdout_pipe().get(), "\n", rest).empty());
    const pid_t grandchild = std::stoi(rest);
    ASSERT_TRUE(p->signal(SIGKILL));
    auto st = p->wait(10s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ(**st, (ExitStatus{.code = -1, .signal = SIGKILL}));
    EXPECT_FALSE(process_gone(grandchild)) << "only the child was signalled";
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(wait_gone(grandchild));
    // The pid of a reaped child may already belong to another process, so the call reports success
    // without sending anything.
    EXPECT_TRUE(p->signal(SIGKILL)) << "a reaped child is not signalled again";
}

// Runs each ProcessWatch test once with true and once with false, and names the runs after the way
// the exit is watched.
INSTANTIATE_TEST_SUITE_P(PidfdAndWaitpid, ProcessWatch, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "pidfd" : "waitpid"; });

TEST(Process, EndGroupKillsAChildThatIgnoresSigterm) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    o.out = Stdio::Pipe;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    std::string seen;
    // The shell prints "ready" after setting its trap, so the SIGTERM cannot arrive while the
    // default action still holds.
    ASSERT_FALSE(read_until(p->stdout_pipe().get(), "ready", seen).empty());
    const auto start = Clock::now();
    EXPECT_EQ(p->end_group(300ms).signal, SIGKILL);
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(Process, ChildStartsWithDefaultSignalsAndOwnGroup) {
    // What we ignore (SIGPIPE in the application) must not stay ignored in a child: a proxy
    // command writing into a closed pipe would spin instead of ending.
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so the spawn must happen while this is in
    // force. The old action is put back right after it.
    ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "grep -E '^(SigIgn|SigBlk)' /proc/self/status; ps -o pgid= -p $$"};
    o.out = Stdio::Pipe;
    auto p = Process::spawn(o);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(p) << p.error().message();
    const std::string out = read_all(p->stdout_pipe());
    // The mask of signals 1 to 31 in a /proc status line. glibc keeps 32 and 33 for itself and
    // refuses to change them, so whatever the test's own launcher left there is inherited.
    const auto classic_signals = [&out](std::string_view field) -> std::uint64_t {
        // The field name is followed by a colon and a tab, the 2 added below, and then 16 hex
        // digits. Bit n-1 stands for signal n: an ignored SIGPIPE, 13, would show as 0x1000.
        const auto at = out.find(std::string(field) + ":\t");
        // A missing field gives all ones, so that the comparison with 0 fails instead of passing
        // unseen.
        if (at == std::string::npos) return ~std::uint64_t{0};
        return std::stoull(out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffU;
    };
    EXPECT_EQ(classic_signals("SigIgn"), 0U) << out;
    EXPECT_EQ(classic_signals("SigBlk"), 0U) << out;
    // ps prints the shell's process group; finding the child's own pid in the output is how the
    // test sees that it leads its group.
    EXPECT_NE(out.find(std::to_string(p->pid())), std::string::npos) << out;
    ASSERT_TRUE(p->wait(10s));
}

TEST(Process, FailuresBeforeTheProgramRunsAreSpawnErrors) {
    testing::TempDir tmp;
    const auto not_executable = tmp.path() / "data";
    {
        std::ofstream(not_executable) << "#!/bin/sh\n";
    }
    // With no execute bit set at all, exec answers EACCES even to root, so the case holds for any
    // user.
    std::filesystem::permissions(
        not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::filesystem::path> cwd;
        SpawnError::Stage stage;
        int code;
    };
    // The third case has a program that exists and a working directory that does not. Its code is
    // ENOENT like that of a missing program, so only the stage tells the two apart.
    const Case cases[] = {
        {{"/nonexistent/program"}, std::nullopt, SpawnError::Stage::Exec, ENOENT},
        {{"tolvarin-no-such-program-on-path"}, std::nullopt, SpawnError::Stage::Exec, ENOENT},
        {{"/bin/true"}, "/nonexistent/dir", SpawnError::Stage::Setup, ENOENT},
        {{not_executable.string()}, std::nullopt, SpawnError::Stage::Exec, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.front());
        SpawnOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        auto p = Process::spawn(o);
        // The failure has to come from spawn() itself, not as the exit status of a child that
        // started and then gave up.
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().stage, c.stage);
        EXPECT_EQ(p.error().cause.code, c.code) << p.error().message();
    }
    SpawnOptions empty;
    EXPECT_FALSE(Process::spawn(empty));
}

TEST(Process, DestroyingARunningChildEndsItsGroup) {
    pid_t pid = -1;
    {
        SpawnOptions o;
        o.argv = {"/bin/sleep", "300"};
        auto p = Process::spawn(o);
        ASSERT_TRUE(p) << p.error().message();
        // Kept outside the block because `p` is gone after it. The sleep would last 300 s, so its
        // end within the 10 s of wait_gone comes from the destructor.
        pid = p->pid();
    }
    EXPECT_TRUE(wait_gone(pid));
}

TEST(ProcessPty, ChildSeesItsTerminalAndItsResize) {
    PtySpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "stty size; echo \"term=$TERM probe=$TOLVARIN_PROBE\"; tty -s && echo has-tty; "
              "read x; stty size"};
    o.size = {.rows = 24, .cols = 80};
    // Overrides replace what we have; of a name given twice the last wins.
    ScopedTerm term("dumb");
    o.env = {{"TERM", "xterm-256color"}, {"TOLVARIN_PROBE", "a"}, {"TOLVARIN_PROBE", "b"}};
    auto p = Process::spawn_pty(o);
    ASSERT_TRUE(p) << p.error().message();
    const int master = p->pty().get();
    std::string seen;
    ASSERT_FALSE(read_until(master, "has-tty", seen).empty()) << seen;
    EXPECT_NE(seen.find("24 80"), std::string::npos) << seen;
    EXPECT_NE(seen.find("term=xterm-256color probe=b"), std::string::npos) << seen;

    // The shell is held in "read x" until the newline arrives, so the new size must be set before
    // that is written; the second stty then reports it.
    ASSERT_TRUE(p->resize({.rows = 40, .cols = 120}));
    ASSERT_TRUE(write_all(master, std::string_view("\n")));
    EXPECT_FALSE(read_until(master, "40 120", seen).empty()) << seen;
    auto st = p->wait(10s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->code, 0);

    SpawnOptions plain;
    plain.argv = {"/bin/true"};
    auto q = Process::spawn(plain);
    ASSERT_TRUE(q);
    // A child spawned without a pty has no terminal to resize, so the call is refused.
    EXPECT_EQ(q->resize({}).error().kind, SysErrorKind::Refused);
}

}  // namespace
}  // namespace tolvarin::platform
