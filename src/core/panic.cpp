// The panic hook: one way out of the process for panics, uncaught exceptions and fatal
// signals, each leaving an error record and the panic marker behind.
#include "core/panic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_internal.hpp"

namespace tolvarin::core {

namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The marker's path as a C string, readable from a signal handler.
char g_marker[PATH_MAX];
std::atomic<bool> g_installed{false};
// The thread that is ending the process (0: none yet).
std::atomic<pid_t> g_panicking{0};

pid_t current_tid() noexcept {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void write_stderr(std::string_view text) noexcept {
    (void)log::detail::write_all(STDERR_FILENO, text.data(), text.size());
}

// Creates or truncates the marker and ends the process. Without a marker the end is abnormal
// by design: the default action of SIGABRT.
[[noreturn]] void mark_and_exit(bool drain) noexcept {
    int fd;
    do {
        fd = ::open(g_marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        write_stderr("failed to create the panic marker\n");
        ::signal(SIGABRT, SIG_DFL);
        std::abort();
    }
    ::close(fd);
    if (drain) (void)log::flush(log::kDrainLimit);
    ::_exit(kPanicExitCode);
}

// Claims the right to end the process. A second panic on the same thread (inside the hook)
// ends it at once; one on another thread waits for the first to finish, with a bound in case
// the first is stuck.
void enter_hook() noexcept {
    pid_t expected = 0;
    const pid_t me = current_tid();
    if (g_panicking.compare_exchange_strong(expected, me)) return;
    if (expected == me) mark_and_exit(false);
    for (int i = 0; i < 200; ++i) {
        timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
    ::_exit(kPanicExitCode);
}

[[noreturn]] void run_hook(const std::string& description) noexcept {
    enter_hook();
    // The writer cannot write its own queue while it is the one that panicked.
    bool queued = false;
    if (!log::detail::on_writer_thread()) {
        try {
            log::write(log::Level::Error, kPanicTarget, __FILE__, __LINE__,
                       fmt::format("panic occurred: {}", description));
            queued = true;
        } catch (...) {
        }
    }
    if (!queued) {
        log::detail::write_direct(log::Level::Error, kPanicTarget, __FILE__, __LINE__,
                                  "panic occurred: panicked in the log writer",
                                  std::chrono::milliseconds(0));
    }
    mark_and_exit(queued);
}

std::string_view signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Async-signal-safe: no allocation, no lock; the record is written straight to the file.
void on_fatal_signal(int sig) {
    enter_hook();
    char message[96];
    std::size_t used = 0;
    auto put = [&](std::string_view s) {
        for (char c : s) {
            if (used < sizeof message) message[used++] = c;
        }
    };
    put("panic occurred: panicked at <unknown>:0:0:\nfatal signal ");
    put(signal_name(sig));
    log::detail::write_direct(log::Level::Error, kPanicTarget, __FILE__, __LINE__, {message, used},
                              log::kDrainLimit);
    mark_and_exit(false);
}

void on_terminate() {
    std::string message = "std::terminate called";
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    run_hook(panic_description(message, "<unknown>", 0, 0));
}

// An alternate stack for the installing (main) thread, so that a stack overflow there still
// reaches the handler.
void install_alternate_stack() {
    static std::array<char, 64 * 1024> stack;
    stack_t ss{};
    ss.ss_sp = stack.data();
    ss.ss_size = stack.size();
    ss.ss_flags = 0;
    (void)::sigaltstack(&ss, nullptr);
}

}  // namespace

std::string panic_description(std::string_view message, std::string_view file, unsigned line,
                              unsigned column) {
    // Build paths are absolute; the part from the source tree's "src/" on is what matters.
    if (const auto at = file.rfind("/src/"); at != std::string_view::npos) {
        file.remove_prefix(at + 1);
    }
    return fmt::format("panicked at {}:{}:{}:\n{}", file, line, column, message);
}

void install_panic_hook(const std::filesystem::path& marker_path) {
    const std::string& path = marker_path.native();
    const std::size_t n = std::min(path.size(), sizeof g_marker - 1);
    std::memcpy(g_marker, path.data(), n);
    g_marker[n] = '\0';

    std::set_terminate(on_terminate);
    install_alternate_stack();
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // One shot: a fault inside the handler gets the default action instead of a loop.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    g_installed.store(true, std::memory_order_release);
}

}  // namespace tolvarin::core

namespace tolvarin {

void panic(std::string_view message, std::source_location where) {
    const std::string description =
        core::panic_description(message, where.file_name(), where.line(), where.column());
    if (core::g_installed.load(std::memory_order_acquire)) core::run_hook(description);
    // No hook yet: the message on standard error, and the process ends.
    core::write_stderr(description + "\n");
    ::_exit(core::kEarlyPanicExitCode);
}

}  // namespace tolvarin
