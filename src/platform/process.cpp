// vfork/exec with a new process group or session, the exit watched by pidfd or waitpid.
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fd_io.hpp"

namespace tolvarin::platform {
namespace {

// What the child reports through its close-on-exec pipe when it cannot exec; nothing arrives
// when exec succeeded (the pipe closes with it).
enum class ChildStep : int { Session, Terminal, Stdio, Chdir, Exec };
struct ChildReport {
    int step;
    int error;
};

struct ChildPlan {
    std::vector<char*> argv;
    char** envp = environ;
    const char* cwd = nullptr;
    int stdio[3] = {-1, -1, -1};  // descriptor for 0, 1, 2; -1 inherits ours
    int terminal = -1;            // the pty slave: new session, controlling terminal
    int report = -1;
};

[[noreturn]] void child_fail(int report, ChildStep step) {
    const ChildReport r{static_cast<int>(step), errno};
    [[maybe_unused]] auto n = ::write(report, &r, sizeof r);
    ::_exit(127);
}

// Runs between vfork and exec, in our memory: system calls only, on copies of what it changes
// (no allocation, no library state), and the signal mask it starts with blocks everything, so
// that none of our handlers runs in it before the handlers are reset here.
[[noreturn]] void run_child(const ChildPlan& plan) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL, STOP refuse
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lift every descriptor we will use above 2 first, so that placing one onto 0, 1 or 2
    // cannot overwrite another still to be placed.
    int report = plan.report;
    int stdio[3] = {plan.stdio[0], plan.stdio[1], plan.stdio[2]};
    if (report >= 0 && report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    for (int& fd : stdio) {
        if (fd >= 0 && fd < 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    if (plan.terminal >= 0) {
        if (::setsid() < 0) child_fail(report, ChildStep::Session);
        if (::ioctl(plan.terminal, TIOCSCTTY, 0) < 0) child_fail(report, ChildStep::Terminal);
    } else if (::setpgid(0, 0) < 0) {
        child_fail(report, ChildStep::Session);
    }
    for (int i = 0; i < 3; ++i) {
        if (stdio[i] >= 0 && ::dup2(stdio[i], i) < 0) child_fail(report, ChildStep::Stdio);
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) child_fail(report, ChildStep::Chdir);
    ::execvpe(plan.argv[0], plan.argv.data(), plan.envp);
    child_fail(report, ChildStep::Exec);
}

// vfork: the child borrows our memory until it execs, so starting it costs the same however
// much memory this process holds (a fork copied the page tables and then took copy-on-write
// faults in every thread: 4-54 ms, growing with the heap). Every signal is blocked around it.
pid_t spawn_child(const ChildPlan& plan) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    const int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return pid;
}

std::string step_operation(ChildStep step, const ChildPlan& plan) {
    switch (step) {
        case ChildStep::Session:
            return "new process group";
        case ChildStep::Terminal:
            return "controlling terminal";
        case ChildStep::Stdio:
            return "standard streams";
        case ChildStep::Chdir:
            return std::string("chdir ") + plan.cwd;
        case ChildStep::Exec:
            break;
    }
    return std::string("exec ") + plan.argv[0];
}

SpawnError setup_error(SysError e) {
    return {SpawnError::Stage::Setup, std::move(e)};
}

OwnedFd open_pidfd(pid_t pid, bool wanted) {
#ifdef SYS_pidfd_open
    // A kernel without it answers ENOSYS, a sandbox may answer EPERM: either way, waitpid.
    if (wanted) return OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    (void)wanted;
#endif
    return {};
}

ExitStatus decode(int wait_status) {
    if (WIFSIGNALED(wait_status)) return {.code = -1, .signal = WTERMSIG(wait_status)};
    return {.code = WEXITSTATUS(wait_status), .signal = 0};
}

void reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Forks and execs the plan; the parent side. `child_ends` are closed in the parent once the
// child has its copies.
std::expected<pid_t, SpawnError> fork_exec(ChildPlan& plan, std::vector<OwnedFd>& child_ends) {
    if (plan.argv.empty() || plan.argv.front() == nullptr || *plan.argv.front() == '\0') {
        return std::unexpected(setup_error(refused("spawn", "no program given")));
    }
    plan.argv.push_back(nullptr);
    auto report = make_pipe();
    if (!report) return std::unexpected(setup_error(std::move(report.error())));
    plan.report = report->write.get();
    const pid_t pid = spawn_child(plan);
    if (pid < 0) return std::unexpected(setup_error(system_error("fork", errno)));
    if (plan.terminal < 0) {
        // Also from this side, so that a signal to the group right after spawn reaches the
        // child; EACCES means it has already exec'd, by which time it had done this itself.
        ::setpgid(pid, pid);
    }
    report->write.reset();
    child_ends.clear();
    ChildReport r{};
    auto got = read_exact(report->read.get(), std::as_writable_bytes(std::span(&r, 1)));
    if (got) {
        reap_blocking(pid);
        const auto step = static_cast<ChildStep>(r.step);
        SysError cause = system_error(step_operation(step, plan), r.error);
        return std::unexpected(
            SpawnError{step == ChildStep::Exec ? SpawnError::Stage::Exec : SpawnError::Stage::Setup,
                       std::move(cause)});
    }
    return pid;
}

// Our environment with the overrides applied, as "NAME=value" strings; empty when there are
// no overrides (the child then gets `environ` itself).
std::vector<std::string> environment_with(const EnvOverrides& overrides) {
    std::vector<std::string> out;
    if (overrides.empty()) return out;
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
    for (const auto& [name, value] : overrides) {
        const std::string prefix = name + "=";
        std::erase_if(out, [&prefix](const std::string& v) { return v.starts_with(prefix); });
        out.push_back(prefix + value);
    }
    return out;
}

std::vector<char*> argv_of(const std::vector<std::string>& args) {
    std::vector<char*> out;
    out.reserve(args.size() + 1);
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    return out;
}

// The texts that a plan points into; they must outlive the fork.
struct PlanText {
    std::string cwd;
    std::vector<std::string> env;
    std::vector<char*> envp;
};

// `base` is the whole environment to start from; none: ours.
std::vector<std::string> environment_from(const std::vector<std::string>& base,
                                          const EnvOverrides& overrides) {
    std::vector<std::string> out = base;
    for (const auto& [name, value] : overrides) {
        const std::string prefix = name + "=";
        std::erase_if(out, [&prefix](const std::string& v) { return v.starts_with(prefix); });
        out.push_back(prefix + value);
    }
    return out;
}

ChildPlan plan_for(const std::vector<std::string>& argv,
                   const std::optional<std::filesystem::path>& cwd, const EnvOverrides& env,
                   PlanText& text,
                   const std::optional<std::vector<std::string>>& environment = std::nullopt) {
    ChildPlan plan;
    plan.argv = argv_of(argv);
    if (cwd) {
        text.cwd = cwd->native();
        plan.cwd = text.cwd.c_str();
    }
    text.env = environment ? environment_from(*environment, env) : environment_with(env);
    text.envp = argv_of(text.env);
    text.envp.push_back(nullptr);
    if (environment || !text.env.empty()) plan.envp = text.envp.data();
    return plan;
}

}  // namespace

std::expected<Process, SpawnError> Process::spawn(const SpawnOptions& options) {
    PlanText text;
    ChildPlan plan = plan_for(options.argv, options.cwd, options.env, text);

    Process p;
    std::vector<OwnedFd> child_ends;
    const Stdio modes[3] = {options.in, options.out, options.err};
    OwnedFd* ours[3] = {&p.in_, &p.out_, &p.err_};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Inherit) continue;
        if (modes[i] == Stdio::Out) {
            if (i == 2) plan.stdio[2] = plan.stdio[1];  // stdin cannot follow stdout
            continue;
        }
        if (modes[i] == Stdio::Null) {
            OwnedFd null(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!null) return std::unexpected(setup_error(system_error("open /dev/null", errno)));
            plan.stdio[i] = null.get();
            child_ends.push_back(std::move(null));
            continue;
        }
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(setup_error(std::move(pipe.error())));
        OwnedFd& child_end = i == 0 ? pipe->read : pipe->write;
        *ours[i] = std::move(i == 0 ? pipe->write : pipe->read);
        plan.stdio[i] = child_end.get();
        child_ends.push_back(std::move(child_end));
    }
    auto pid = fork_exec(plan, child_ends);
    if (!pid) return std::unexpected(std::move(pid.error()));
    p.pid_ = *pid;
    p.pidfd_ = open_pidfd(p.pid_, options.use_pidfd);
    return p;
}

std::expected<Process, SpawnError> Process::spawn_pty(const PtySpawnOptions& options) {
    PlanText text;
    ChildPlan plan = plan_for(options.argv, options.cwd, options.env, text, options.environment);

    // Both ends close-on-exec from the start: a child that another thread forks meanwhile must
    // not keep this terminal open.
    OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return std::unexpected(setup_error(system_error("posix_openpt", errno)));
    if (::grantpt(master.get()) != 0) {
        return std::unexpected(setup_error(system_error("grantpt", errno)));
    }
    if (::unlockpt(master.get()) != 0) {
        return std::unexpected(setup_error(system_error("unlockpt", errno)));
    }
    char name[128];
    if (const int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) {
        return std::unexpected(setup_error(system_error("ptsname", e)));
    }
    OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        return std::unexpected(setup_error(system_error(std::string("open ") + name, errno)));
    winsize ws{};
    ws.ws_row = options.size.rows;
    ws.ws_col = options.size.cols;
    if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) {
        return std::unexpected(setup_error(system_error("resize", errno)));
    }
    Process p;
    p.end_child_only_ = options.end_child_only;
    p.pty_ = std::move(master);
    plan.terminal = slave.get();
    for (int& fd : plan.stdio) fd = slave.get();
    std::vector<OwnedFd> child_ends;
    child_ends.push_back(std::move(slave));
    auto pid = fork_exec(plan, child_ends);
    if (!pid) return std::unexpected(std::move(pid.error()));
    p.pid_ = *pid;
    p.pidfd_ = open_pidfd(p.pid_, options.use_pidfd);
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pty_(std::move(other.pty_)),
      status_(std::exchange(other.status_, std::nullopt)),
      end_child_only_(other.end_child_only_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process old(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        pty_ = std::move(other.pty_);
        status_ = std::exchange(other.status_, std::nullopt);
        end_child_only_ = other.end_child_only_;
    }
    return *this;
}

Process::~Process() {
    if (pid_ <= 0 || status_) return;
    ::kill(end_child_only_ ? pid_ : -pid_, SIGKILL);
    if (try_wait()) return;
    // SIGKILL ends it soon, but not necessarily before we return: reap it off this thread.
    std::thread(reap_blocking, pid_).detach();
}

void Process::finish(int wait_status) {
    status_ = decode(wait_status);
    pidfd_.reset();
}

std::optional<ExitStatus> Process::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) finish(st);
    return status_;
}

bool Process::has_ended() {
    if (status_ || pid_ <= 0) return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == pid_;
}

std::expected<std::optional<ExitStatus>, SysError> Process::wait(
    std::optional<std::chrono::milliseconds> limit) {
    if (status_ || pid_ <= 0) return status_;
    const Deadline deadline = limit ? deadline_in(*limit) : Deadline{};
    if (pidfd_) {
        if (auto ready = wait_readable(pidfd_.get(), deadline); !ready) {
            if (ready.error().kind == SysErrorKind::TimedOut) return std::nullopt;
            return std::unexpected(std::move(ready.error()));
        }
    } else if (limit) {
        // No pidfd: ask without blocking, backing off up to a short step.
        auto step = std::chrono::milliseconds(1);
        while (!try_wait()) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return std::nullopt;
            std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
            step = std::min(step * 2, std::chrono::milliseconds(20));
        }
        return status_;
    }
    int st = 0;
    for (;;) {
        if (::waitpid(pid_, &st, 0) == pid_) break;
        if (errno != EINTR) return std::unexpected(system_error("waitpid", errno));
    }
    finish(st);
    return status_;
}

std::expected<void, SysError> Process::signal(int sig) {
    if (pid_ <= 0 || status_) return {};
    if (::kill(pid_, sig) != 0 && errno != ESRCH) {
        return std::unexpected(system_error("kill", errno));
    }
    return {};
}

std::expected<void, SysError> Process::signal_group(int sig) {
    if (pid_ <= 0) return {};
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
        return std::unexpected(system_error("kill", errno));
    }
    return {};
}

ExitStatus Process::end_group(std::chrono::milliseconds grace) {
    if (grace.count() > 0) {
        (void)signal_group(SIGTERM);
        (void)wait(grace);
    }
    // Whatever is left of the group (a grandchild that ignored SIGTERM, or everything when
    // the child itself did) ends now.
    (void)signal_group(SIGKILL);
    auto status = wait();
    if (status && *status) return **status;
    return status_.value_or(ExitStatus{});
}

std::expected<void, SysError> Process::resize(TerminalSize size) {
    if (!pty_) return std::unexpected(refused("resize", "the child has no pseudo terminal"));
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(pty_.get(), TIOCSWINSZ, &ws) != 0) {
        return std::unexpected(system_error("resize", errno));
    }
    return {};
}

}  // namespace tolvarin::platform
