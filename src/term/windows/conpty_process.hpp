// One interactive shell on a pseudo terminal, as a byte stream in each direction: the shell is
// started in a new session with the terminal's slave as its controlling terminal and its
// standard streams, and with the user's own environment (user_environment.hpp) and TERM.
//
//   page ── send_input ──▶ queue (64 buffers) ──▶ writer task ──▶ master ──▶ shell
//   page ◀── pump ◀── PtyOutput::read_some ◀────────────────────── master ◀── shell
//   pidfd readable (the shell exited) ──▶ reaped, `closed`, writer stopped, output drained
//
// The end of the output: a read gives EIO once every holder of the slave is gone; when the
// shell has exited but something it left behind still holds the slave, the output ends all
// the same as soon as what is waiting in the terminal has been read (the kernel flushes what
// the shell wrote before it answers "nothing more" to a non-blocking read). Dropping the last
// descriptor of the master then hangs the slave up, as closing a console does.
//
// The end of the shell closes the console: as closing a pseudo console ends every process
// still attached to it, what the shell left in its session (background jobs included, each a
// process group of its own that the terminal's hang-up does not reach) gets kHangUpGrace to
// end by itself after the hang-up, then every process of the session still there is killed.
// Only then is the shell reaped: its zombie keeps the session's id from being reused
// meanwhile (platform/process_session.hpp). A process that left the session (setsid) is not
// the terminal's any more and is left alone.
//
// Lifetime contract: a ConptyProcess owns the shell. Destroying it ends the shell with SIGKILL
// when it still runs and stops the writer; the exit watch then ends the session as above and
// reaps the shell. The output end, once taken, lives on its own until its owner drops it.
//
// Threads: send_input, resize, terminate and is_closed may be called from any thread, also
// at once; resize and the exit path share one lock, so a resize never reaches a closed
// terminal. spawn must run on a thread of the asynchronous runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarin::term::windows {

// The bound of the input queue: a burst of input waits in the sender instead of growing memory.
inline constexpr std::size_t kInputQueueCapacity = 64;
// The terminal type every local shell gets.
inline constexpr std::string_view kTerminalType = "xterm-256color";
// After the shell's exit, at most this much more is read before the output ends: a process
// left behind that keeps writing cannot keep a finished terminal open.
inline constexpr std::size_t kDrainAfterExit = 1'048'576;
// After the hang-up, how long what the shell left behind has to end by itself before it is
// killed: short, as a console's close gives its processes little time.
inline constexpr std::chrono::milliseconds kHangUpGrace{1000};

// What one read of the output gave: bytes (> 0); the end (boost::asio::error::eof); a read
// cancelled at its deadline before it delivered (timed_out); or another error.
struct PtyRead {
    boost::system::error_code error;
    std::size_t bytes = 0;
    bool timed_out = false;
};

// The output end: the terminal's master for reading. One read at a time; move-only.
class PtyOutput {
  public:
    ~PtyOutput();
    PtyOutput(PtyOutput&&) noexcept;
    PtyOutput& operator=(PtyOutput&&) noexcept;

    // Reads at most `into.size()` (> 0) bytes; waits for output, the shell's exit or the
    // deadline. When it completes no read into `into` is outstanding.
    [[nodiscard]] boost::asio::awaitable<PtyRead> read_some(
        std::span<std::byte> into, std::optional<std::chrono::steady_clock::time_point> deadline);

    // Takes what the terminal holds right now without waiting: bytes, the end, or
    // boost::asio::error::would_block when nothing is there. Not while read_some is outstanding.
    [[nodiscard]] PtyRead try_read(std::span<std::byte> into);

  private:
    friend class ConptyProcess;
    struct Impl;
    explicit PtyOutput(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ConptyProcess {
  public:
    // Starts `program` with `args` on a terminal of `rows` x `cols` in `cwd` (none: the user's
    // home directory, or ours when the account has none), with the user's environment and
    // `env` laid over it (none or empty: the user's environment unchanged), and TERM set to
    // kTerminalType unless `env` names TERM. When the user's environment cannot be made, the
    // shell gets ours without the overrides, after the warning
    // "CreateEnvironmentBlock failed, use inherited env: <chain>". Errors: a chain of text
    // naming the failed step ("posix_openpt failed: ...", "exec <program> failed: ..."); nothing
    // is left running after one.
    [[nodiscard]] static std::expected<std::shared_ptr<ConptyProcess>, std::string> spawn(
        const boost::asio::any_io_executor& executor, const std::string& program,
        const std::vector<std::string>& args, const std::optional<std::string>& cwd,
        const std::optional<std::map<std::string, std::string>>& env, std::uint16_t rows,
        std::uint16_t cols);

    ConptyProcess(const ConptyProcess&) = delete;
    ConptyProcess& operator=(const ConptyProcess&) = delete;
    ~ConptyProcess();

    // The output end; the first call moves it out, every later one fails with
    // "reader already taken".
    [[nodiscard]] std::expected<PtyOutput, std::string> take_reader();

    // Queues `bytes` for the shell, waiting while kInputQueueCapacity buffers are queued.
    // False once the writer has stopped (the shell exited, a write failed, or the release).
    [[nodiscard]] boost::asio::awaitable<bool> send_input(std::vector<std::byte> bytes);

    [[nodiscard]] bool is_closed() const;

    // Tells the terminal (and through SIGWINCH its foreground job) its new size; nothing once
    // closed. Errors: "TIOCSWINSZ failed: <system error>".
    [[nodiscard]] std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols);

    // Ends the shell with SIGKILL; its exit then closes the console (the session is hung up
    // and ended as above) and ends the output. Errors: "kill failed: <system error>".
    [[nodiscard]] std::expected<void, std::string> terminate();

    // The shell's process id (tests).
    [[nodiscard]] int pid() const;

    struct State;

  private:
    explicit ConptyProcess(std::shared_ptr<State> state, PtyOutput reader);

    std::shared_ptr<State> state_;
    std::optional<PtyOutput> reader_;
};

// For the application's exit, which ends the process before any terminal is released:
// closes every console still open, as the system closes a program's consoles when it ends.
// Hangs up the terminal of every shell started here that still runs or left processes
// behind (a shell passes the hang-up on to its jobs), waits at most `grace` for their sessions
// to empty, then kills what is left. Blocks the calling thread;
// later exits of those shells find nothing more to do.
void close_all_consoles(std::chrono::milliseconds grace = kHangUpGrace);

}  // namespace tolvarin::term::windows
