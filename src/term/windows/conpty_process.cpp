// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "term/windows/conpty_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/fd_io.hpp"
#include "platform/process.hpp"
#include "platform/process_session.hpp"
#include "platform/user_account.hpp"
#include "term/windows/shell_discovery.hpp"
#include "term/windows/user_environment.hpp"

namespace tolvarin::term::windows {

namespace asio = boost::asio;
using boost::system::error_code;
using InputQueue = asio::experimental::concurrent_channel<void(error_code, std::vector<std::byte>)>;

// How often the exit is looked for where the kernel gives no pidfd.
constexpr std::chrono::milliseconds kExitPollInterval{50};
// How often the hung-up session is looked at during its grace.
constexpr std::chrono::milliseconds kGracePollInterval{20};

struct ConptyProcess::State {
    State(asio::any_io_executor executor, platform::Process p)
        : strand(asio::make_strand(executor)),
          process(std::move(p)),
          input(strand, kInputQueueCapacity),
          writer(strand),
          exit_watch(strand),
          poll_timer(strand) {}

    asio::strand<asio::any_io_executor> strand;
    // Guards `process` and `closed`'s move to true, with what goes with it.
    mutable std::mutex mutex;
    platform::Process process;  // its pty() is the master that resize uses
    // Set by the application's exit (close_all_consoles), which ends the session itself: the
    // shell's zombie then stays, so the session's id names nothing else while that runs.
    bool exit_claimed = false;
    bool reaped = false;  // the watch has ended the session and reaped the shell
    std::atomic<bool> closed{false};
    platform::OwnedFd exit_event;  // an eventfd, written once the shell has exited
    InputQueue input;
    // On the strand:
    asio::posix::stream_descriptor writer;
    asio::posix::stream_descriptor exit_watch;
    asio::steady_timer poll_timer;
};

namespace {

platform::OwnedFd dup_cloexec(int fd) {
    return platform::OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

std::string sys_text(const platform::SysError& e) {
    return e.message();
}

// Every console whose session may still hold processes, for the application's exit.
struct Consoles {
    std::mutex mutex;
    std::vector<std::weak_ptr<ConptyProcess::State>> open;
};

Consoles& consoles() {
    static Consoles* all = new Consoles;  // used until the process ends; never destroyed
    return *all;
}

void add_console(const std::shared_ptr<ConptyProcess::State>& s) {
    auto& c = consoles();
    std::lock_guard lock(c.mutex);
    std::erase_if(c.open, [](const auto& w) { return w.expired(); });
    c.open.push_back(s);
}

// The shell has exited (not reaped yet): the terminal is closed for resizes, the writer
// stops, and the output end learns that what is left to read is all there will be.
void mark_exited(const std::shared_ptr<ConptyProcess::State>& s) {
    {
        std::lock_guard lock(s->mutex);
        if (s->closed.exchange(true)) return;
        s->process.pty().reset();
        const std::uint64_t one = 1;
        (void)platform::write_all(s->exit_event.get(), std::as_bytes(std::span(&one, 1)));
    }
    s->input.close();
    s->writer.close();
}

// The console closes with its shell: hang up what the shell left in its session, give it the
// grace, kill the rest, then reap the shell (whose zombie kept the session's id ours).
asio::awaitable<void> end_session(std::shared_ptr<ConptyProcess::State> s) {
    const pid_t sid = s->process.pid();
    // The kernel has hung the terminal up for the foreground job as the shell ended; a shell
    // that a stop killed passes nothing on to its other jobs, so they get the grace, then end.
    auto hang_up = runtime::run_blocking([sid] {
        (void)platform::hang_up_session(sid);
        return platform::session_processes(sid).size();
    });
    if (co_await std::move(hang_up) > 0) {
        const auto until = std::chrono::steady_clock::now() + kHangUpGrace;
        while (std::chrono::steady_clock::now() < until) {
            auto looking =
                runtime::run_blocking([sid] { return platform::session_processes(sid).size(); });
            if (co_await std::move(looking) == 0) break;
            s->poll_timer.expires_after(kGracePollInterval);
            auto [ec] = co_await s->poll_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        auto killing = runtime::run_blocking([sid] { return platform::kill_session(sid); });
        if (const auto left = co_await std::move(killing); left > 0)
            TLOG_WARN(kWindowsTarget, "pty session {} still has {} processes after the kill", sid,
                      left);
    }
    std::lock_guard lock(s->mutex);
    if (s->exit_claimed) co_return;
    (void)s->process.try_wait();
    s->reaped = true;
}

asio::awaitable<void> watch_exit(std::shared_ptr<ConptyProcess::State> s) {
    if (s->exit_watch.is_open()) {
        auto [ec] = co_await s->exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
    } else {
        for (;;) {
            {
                std::lock_guard lock(s->mutex);
                if (s->process.has_ended()) break;
            }
            s->poll_timer.expires_after(kExitPollInterval);
            auto [ec] = co_await s->poll_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }
    mark_exited(s);
    co_await end_session(s);
}

asio::awaitable<void> pty_writer(std::shared_ptr<ConptyProcess::State> s) {
    for (;;) {
        auto [ec, bytes] = co_await s->input.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (bytes.empty()) continue;
        auto [wec, n] =
            co_await asio::async_write(s->writer, asio::buffer(bytes.data(), bytes.size()),
                                       asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (wec) {
            // A cancellation is the exit or the release, not a failure of the terminal.
            if (wec != asio::error::operation_aborted && wec != asio::error::bad_descriptor) {
                TLOG_WARN(kWindowsTarget, "pty write failed, closing writer: {}", wec.message());
            }
            break;
        }
    }
    s->input.close();
    s->writer.close();
}

std::optional<std::string> home_directory() {
    auto account = platform::current_user_account();
    if (!account || account->home.empty()) return std::nullopt;
    return account->home;
}

}  // namespace

struct PtyOutput::Impl {
    Impl(const asio::any_io_executor& executor, platform::OwnedFd master_fd,
         platform::OwnedFd exit_fd)
        : master(executor, master_fd.release()), exit(executor, exit_fd.release()) {}

    asio::posix::stream_descriptor master;
    asio::posix::stream_descriptor exit;
    bool exited = false;
    std::size_t read_after_exit = 0;
};

PtyOutput::PtyOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PtyOutput::~PtyOutput() = default;
PtyOutput::PtyOutput(PtyOutput&&) noexcept = default;
PtyOutput& PtyOutput::operator=(PtyOutput&&) noexcept = default;

PtyRead PtyOutput::try_read(std::span<std::byte> into) {
    Impl& d = *impl_;
    auto got = platform::read_ready(d.master.native_handle(), into);
    if (got) {
        if (*got == 0) return PtyRead{asio::error::eof, 0, false};
        if (d.exited) {
            d.read_after_exit += *got;
            if (d.read_after_exit > kDrainAfterExit) return PtyRead{asio::error::eof, 0, false};
        }
        return PtyRead{{}, *got, false};
    }
    if (got.error().kind == platform::SysErrorKind::System) {
        if (got.error().code == EIO) return PtyRead{asio::error::eof, 0, false};
        return PtyRead{error_code(got.error().code, boost::system::system_category()), 0, false};
    }
    // Nothing waiting. After the exit that is the end, as for read_some.
    if (d.exited) return PtyRead{asio::error::eof, 0, false};
    return PtyRead{asio::error::would_block, 0, false};
}

asio::awaitable<PtyRead> PtyOutput::read_some(
    std::span<std::byte> into, std::optional<std::chrono::steady_clock::time_point> deadline) {
    Impl& d = *impl_;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             deadline.value_or(std::chrono::steady_clock::time_point::max()));
    for (;;) {
        // Without waiting: the descriptor is non-blocking and a past deadline takes what is
        // there.
        auto got = platform::read_ready(d.master.native_handle(), into);
        if (got) {
            if (*got == 0) co_return PtyRead{asio::error::eof, 0, false};
            if (d.exited) {
                d.read_after_exit += *got;
                if (d.read_after_exit > kDrainAfterExit) {
                    co_return PtyRead{asio::error::eof, 0, false};
                }
            }
            co_return PtyRead{{}, *got, false};
        }
        if (got.error().kind == platform::SysErrorKind::System) {
            // EIO: every holder of the slave is gone, the normal end.
            if (got.error().code == EIO) co_return PtyRead{asio::error::eof, 0, false};
            co_return PtyRead{error_code(got.error().code, boost::system::system_category()), 0,
                              false};
        }
        // Nothing waiting. After the exit that is the end: the kernel has flushed what the
        // shell wrote before it answered.
        if (d.exited) co_return PtyRead{asio::error::eof, 0, false};
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            co_return PtyRead{asio::error::operation_aborted, 0, true};
        }
        auto [order, master_ec, exit_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                d.master.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                d.exit.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)master_ec;
        (void)timer_ec;
        if (order[0] == 1 && !exit_ec) d.exited = true;
        if (order[0] == 2) {
            // One more look, so that output that came with the deadline is not left waiting.
            auto last = platform::read_ready(d.master.native_handle(), into);
            if (last && *last > 0) co_return PtyRead{{}, *last, true};
            co_return PtyRead{asio::error::operation_aborted, 0, true};
        }
    }
}

ConptyProcess::ConptyProcess(std::shared_ptr<State> state, PtyOutput reader)
    : state_(std::move(state)), reader_(std::move(reader)) {}

std::expected<std::shared_ptr<ConptyProcess>, std::string> ConptyProcess::spawn(
    const asio::any_io_executor& executor, const std::string& program,
    const std::vector<std::string>& args, const std::optional<std::string>& cwd,
    const std::optional<std::map<std::string, std::string>>& env, std::uint16_t rows,
    std::uint16_t cols) {
    platform::PtySpawnOptions o;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.size = {.rows = rows, .cols = cols};
    o.end_child_only = true;
    if (cwd) {
        o.cwd = *cwd;
    } else if (auto home = home_directory()) {
        o.cwd = *home;
    }
    auto block = user_environment(env);
    if (block) {
        o.environment = block->entries();
        if (!env || !env->contains("TERM")) o.env = {{"TERM", std::string(kTerminalType)}};
    } else {
        TLOG_WARN(kWindowsTarget, "CreateEnvironmentBlock failed, use inherited env: {}",
                  block.error());
        o.env = {{"TERM", std::string(kTerminalType)}};
    }

    auto spawned = platform::Process::spawn_pty(o);
    if (!spawned)
        return std::unexpected(fmt::format("spawn process failed: {}", spawned.error().message()));
    platform::Process& p = *spawned;

    platform::OwnedFd exit_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    platform::OwnedFd reader_fd = dup_cloexec(p.pty().get());
    platform::OwnedFd writer_fd = dup_cloexec(p.pty().get());
    platform::OwnedFd exit_for_reader =
        exit_event ? dup_cloexec(exit_event.get()) : platform::OwnedFd();
    platform::OwnedFd pidfd = p.watched_by_pidfd() ? dup_cloexec(p.pidfd()) : platform::OwnedFd();
    if (!exit_event || !reader_fd || !writer_fd || !exit_for_reader ||
        (p.watched_by_pidfd() && !pidfd)) {
        const int e = errno;
        // Dropping `p` ends the shell and reaps it.
        return std::unexpected(fmt::format("open terminal descriptors failed: {}",
                                           sys_text(platform::system_error("dup", e))));
    }
    if (auto nb = platform::set_nonblocking(reader_fd.get()); !nb) {
        return std::unexpected(fmt::format("set non-blocking failed: {}", sys_text(nb.error())));
    }

    auto state = std::make_shared<State>(executor, std::move(*spawned));
    state->exit_event = std::move(exit_event);
    state->writer.assign(writer_fd.release());
    if (pidfd) state->exit_watch.assign(pidfd.release());
    auto impl = std::make_unique<PtyOutput::Impl>(executor, std::move(reader_fd),
                                                  std::move(exit_for_reader));
    add_console(state);
    asio::co_spawn(state->strand, pty_writer(state), asio::detached);
    asio::co_spawn(state->strand, watch_exit(state), asio::detached);
    return std::shared_ptr<ConptyProcess>(
        new ConptyProcess(std::move(state), PtyOutput(std::move(impl))));
}

ConptyProcess::~ConptyProcess() {
    auto s = state_;
    {
        std::lock_guard lock(s->mutex);
        // Usually gone already; then there is nothing to end. Its exit reaches the watch,
        // which closes the console (ends the session) and reaps it.
        (void)s->process.signal(SIGKILL);
        if (!s->closed.exchange(true)) s->process.pty().reset();
    }
    s->input.close();
    // The writer's descriptor belongs to the strand: close it there. The tasks hold the state.
    asio::post(s->strand, [s] { s->writer.close(); });
    reader_.reset();
}

std::expected<PtyOutput, std::string> ConptyProcess::take_reader() {
    if (!reader_) return std::unexpected(std::string("reader already taken"));
    PtyOutput out = std::move(*reader_);
    reader_.reset();
    return out;
}

asio::awaitable<bool> ConptyProcess::send_input(std::vector<std::byte> bytes) {
    auto [ec] = co_await state_->input.async_send(error_code{}, std::move(bytes),
                                                  asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

bool ConptyProcess::is_closed() const {
    return state_->closed.load();
}

std::expected<void, std::string> ConptyProcess::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return {};
    auto r = state_->process.resize({.rows = rows, .cols = cols});
    if (!r) return std::unexpected(fmt::format("TIOCSWINSZ failed: {}", sys_text(r.error())));
    return {};
}

std::expected<void, std::string> ConptyProcess::terminate() {
    std::lock_guard lock(state_->mutex);
    auto r = state_->process.signal(SIGKILL);
    if (!r) return std::unexpected(fmt::format("kill failed: {}", sys_text(r.error())));
    return {};
}

int ConptyProcess::pid() const {
    return state_->process.pid();
}

void close_all_consoles(std::chrono::milliseconds grace) {
    std::vector<pid_t> sessions;
    {
        auto& c = consoles();
        std::lock_guard lock(c.mutex);
        for (const auto& weak : c.open) {
            auto s = weak.lock();
            if (!s) continue;
            std::lock_guard inner(s->mutex);
            // A reaped shell's session has been ended by its watch already.
            if (s->reaped) continue;
            s->exit_claimed = true;
            sessions.push_back(s->process.pid());
        }
    }
    // The shells are told first, as a terminal's hang-up tells them; a shell passes it on to its
    // jobs and ends. What is left after the grace is killed.
    for (pid_t sid : sessions) (void)platform::hang_up_session(sid);
    const auto until = std::chrono::steady_clock::now() + grace;
    auto any_left = [&sessions] {
        for (pid_t sid : sessions)
            if (!platform::session_processes(sid).empty()) return true;
        return false;
    };
    while (std::chrono::steady_clock::now() < until && any_left())
        std::this_thread::sleep_for(kGracePollInterval);
    for (pid_t sid : sessions) (void)platform::kill_session(sid);
}

}  // namespace tolvarin::term::windows
