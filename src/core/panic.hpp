// Fatal errors. `tolvarin::panic` ends the process: once the panic hook is installed, through
// the hook (an error record, the empty ".panic_marker" file, exit code 255); before that, with
// the message on standard error and exit code 101. A broken invariant is a panic; bad input
// from a peer, a file or the user never is.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace tolvarin {

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace tolvarin

namespace tolvarin::core {

// Exit code of the panic hook (-1 read as an unsigned 8-bit status).
inline constexpr int kPanicExitCode = 255;
// Exit code of a panic before the hook is installed.
inline constexpr int kEarlyPanicExitCode = 101;
// Target of the hook's record.
inline constexpr std::string_view kPanicTarget = "tolvarin_desktop_lib::util::log";

// Installs the panic hook, replacing any earlier one, with `marker_path` (the log directory
// joined with ".panic_marker"). From now on tolvarin::panic, uncaught exceptions
// (std::terminate) and the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on any
// thread log "panic occurred: panicked at FILE:LINE:COL:\nMESSAGE" at error level, create or
// truncate the marker, wait at most about 200 ms for the log to reach its file, and end the
// process with _exit(255). The first panic wins: another thread that panics meanwhile waits
// for the process to end.
void install_panic_hook(const std::filesystem::path& marker_path);

// "panicked at FILE:LINE:COL:\nMESSAGE", with FILE relative to the source tree where it lies
// inside one.
[[nodiscard]] std::string panic_description(std::string_view message, std::string_view file,
                                            unsigned line, unsigned column);

}  // namespace tolvarin::core
