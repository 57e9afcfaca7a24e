// Which program runs a local command: PowerShell (`pwsh`) where one is installed, looked for in
// a fixed order of places, with the arguments and the encoding prefix it is given; otherwise
// the POSIX shell, given the command text alone.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::exec::local {

using Overlay = std::map<std::string, std::string>;

// The program's name where the product names Windows PowerShell ("powershell" with ".exe"); a
// Linux machine has only PowerShell 7, under this name.
inline constexpr std::string_view kWindowsInterpreter = "powershell.exe";
inline constexpr std::string_view kInterpreter = "pwsh";
// Stands in for the interpreter when no PowerShell is installed (as `cmd /C` maps to it).
inline constexpr std::string_view kPosixShell = "/bin/sh";
// Sets PowerShell's output encoding to UTF-8 before the command text runs.
inline constexpr std::string_view kEncodingPrefix =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
static_assert(kEncodingPrefix.size() == 58);

// Where the interpreter is looked for, after the overlay's PATH. Tests replace them by
// registering an InterpreterPlaces as managed state; the defaults are the machine's.
struct InterpreterPlaces {
    // None: the directory of this program's executable.
    std::optional<std::filesystem::path> exe_dir;
    // Stand in for the Windows system directory and the Windows directory.
    std::vector<std::filesystem::path> system_dirs = {"/usr/bin", "/bin"};
    // None: this process's PATH.
    std::optional<std::string> process_path;
};

// The first executable regular file named kInterpreter in: the directories of the overlay's
// PATH (when it sets one), the executable's directory, the system directories, the process's
// PATH. Empty and relative entries of a PATH are skipped. None when no place holds one.
[[nodiscard]] std::optional<std::filesystem::path> find_interpreter(
    const Overlay* overlay, const InterpreterPlaces& places);

// The argv that runs `cmd`: PowerShell's fixed arguments and the prefixed text, or
// /bin/sh -c with the text alone when there is no interpreter.
[[nodiscard]] std::vector<std::string> command_argv(
    const std::optional<std::filesystem::path>& interpreter, std::string_view cmd);

}  // namespace tolvarin::exec::local
