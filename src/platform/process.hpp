// Child processes: started in a process group of their own, with pipes or a pseudo terminal,
// watched through a pidfd where the kernel offers one (waitpid otherwise), and ended as a
// whole group.
//
// Lifetime contract: a Process owns its child until the child has been waited for. Destroying
// one whose child may still run sends SIGKILL to the child's whole group and reaps the child
// on a short-lived thread, so the destructor never blocks and leaves no zombie. The pipe and
// pty descriptors are separate OwnedFds: take them out and they live on their own; closing
// the stdin pipe gives the child end of stream; closing the pty master hangs up its session.
//
// Threads: one Process is used by one thread at a time (its owner); distinct ones are
// independent. Spawning is safe in a threaded program: the child runs only async-signal-safe
// calls between fork and exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/owned_fd.hpp"
#include "platform/sys_error.hpp"

namespace tolvarin::platform {

// What a child's standard stream is connected to.
enum class Stdio {
    Inherit,  // ours
    Null,     // /dev/null
    Pipe,     // a pipe whose other end the Process hands out
    Out,      // for stderr: wherever stdout goes (one pipe carries both, in write order)
};

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
    // argv[0] is the program: a path, or a name looked up on PATH. Must not be empty.
    std::vector<std::string> argv;
    // Working directory of the child; none: ours.
    std::optional<std::filesystem::path> cwd;
    // Variables set in the child on top of our environment (the last of a name wins).
    EnvOverrides env;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    // Watch the child through a pidfd when the kernel has pidfd_open; false forces the
    // waitpid path (tests of the fallback).
    bool use_pidfd = true;
};

struct TerminalSize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

struct PtySpawnOptions {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    EnvOverrides env;  // as in SpawnOptions (a terminal's TERM, for one)
    // The child's whole environment as "NAME=value" texts, `env` then laid over it; none: ours.
    std::optional<std::vector<std::string>> environment;
    TerminalSize size;
    bool use_pidfd = true;
    // Dropping a running child ends the child alone (a terminal's shell: closing the master
    // hangs up what else runs in its session); false ends its whole group.
    bool end_child_only = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    int code = -1;   // exit code, -1 when a signal ended the child
    int signal = 0;  // the signal, 0 when it exited
    [[nodiscard]] bool exited() const { return signal == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// Why a spawn failed: before the program ran (pipes, fork, the pty), or in exec (the program
// is missing or not executable; `cause.code` is exec's errno).
struct SpawnError {
    enum class Stage { Setup, Exec };
    Stage stage = Stage::Setup;
    SysError cause;
    [[nodiscard]] std::string message() const { return cause.message(); }
};

class Process {
  public:
    // Starts the child in a new process group (its id is the child's pid). Signal mask and
    // dispositions are reset to the defaults in the child, so what we ignore (SIGPIPE) is not
    // ignored there. Errors: SpawnError; nothing is left running after one.
    [[nodiscard]] static std::expected<Process, SpawnError> spawn(const SpawnOptions& options);

    // Starts the child on a new pseudo terminal: a new session whose controlling terminal is
    // the pty's slave, which is also its stdin, stdout and stderr. The master is pty(); both
    // ends are close-on-exec from their creation, so no other child inherits them.
    // Reading the master after the child and its slave are gone gives EIO: that is the end.
    // A child that exits while a process it left behind holds the slave gives no EIO: the
    // caller ends the stream itself (pidfd) and closes the master, which hangs the slave up.
    [[nodiscard]] static std::expected<Process, SpawnError> spawn_pty(
        const PtySpawnOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // True when the exit is watched through a pidfd (the kernel has pidfd_open).
    [[nodiscard]] bool watched_by_pidfd() const noexcept { return pidfd_.valid(); }
    // Readable once the child has exited, for poll(2); -1 without a pidfd.
    [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }

    // Our ends of the pipes asked for (empty otherwise), and the pty's master. Move them out
    // to own them elsewhere.
    OwnedFd& stdin_pipe() noexcept { return in_; }
    OwnedFd& stdout_pipe() noexcept { return out_; }
    OwnedFd& stderr_pipe() noexcept { return err_; }
    OwnedFd& pty() noexcept { return pty_; }

    // Waits for the child to end, at most `limit` (none: as long as it takes). Answers the
    // status, or nothing when the limit passed first. Once the child was reaped every call
    // answers the same status at once. Errors: System (waitpid or poll).
    [[nodiscard]] std::expected<std::optional<ExitStatus>, SysError> wait(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // The status when the child has already ended, without waiting.
    [[nodiscard]] std::optional<ExitStatus> try_wait();

    // True once the child has ended, without reaping it: until wait() or try_wait() reaps it,
    // its zombie keeps its pid, and with it the ids of its group and its session, from being
    // handed to another process (process_session.hpp relies on that).
    [[nodiscard]] bool has_ended();

    // Sends `sig` to the child alone (not its group); a child already reaped is not signalled.
    // ESRCH is not an error.
    [[nodiscard]] std::expected<void, SysError> signal(int sig);

    // Sends `sig` to the child's whole group. ESRCH (the group is gone) is not an error.
    [[nodiscard]] std::expected<void, SysError> signal_group(int sig);

    // Ends the group: SIGTERM, up to `grace` for the child to end, then SIGKILL to whatever is
    // left of the group (grandchildren included), and waits for the child. A zero grace
    // kills at once. Answers how the child ended.
    ExitStatus end_group(std::chrono::milliseconds grace);

    // Tells the terminal (and through SIGWINCH its foreground group) its new size. Errors:
    // Refused when this child has no pty, System for the ioctl.
    [[nodiscard]] std::expected<void, SysError> resize(TerminalSize size);

  private:
    Process() = default;
    void finish(int wait_status);

    pid_t pid_ = -1;
    OwnedFd pidfd_;
    OwnedFd in_, out_, err_, pty_;
    std::optional<ExitStatus> status_;
    bool end_child_only_ = false;
};

// Starts the process that takes over from this one, which is about to end (a restart into an
// installed update): `exe` with `argv` (argv[0] included) and our environment, in our process
// group, holding none of our descriptors but the standard three, and never watched or waited
// for. Errors: System, the error posix_spawn gave.
[[nodiscard]] std::expected<void, SysError> start_successor(const std::filesystem::path& exe,
                                                            const std::vector<std::string>& argv);

}  // namespace tolvarin::platform
