// Shell discovery: which shells a local terminal can start, each as a ShellInfo (display name,
// program, arguments). Two lists, each computed once per process: the core list and the extra
// list (which has no entries here; see below). The page shows the names and pty_start looks a
// chosen name up in the same lists.
//
// The core list on this system: the user's login shell first, then every other executable entry
// of /etc/shells in file order, one per real file (so /bin/sh and /usr/bin/dash are one entry),
// each named by the base name of that real file; PowerShell 7 (pwsh), found on PATH or in its
// well-known places, is named "PowerShell 7" and gets the integration arguments. PATH searches
// skip empty and relative entries: a shell is never picked up from whatever directory the
// application happens to run in.
//
// The extra list (WSL distributions, Git Bash) has nothing to find here and is always empty;
// the Windows tables stay as data below, and the Git Bash rule and the Windows PATH split are
// kept as pure functions.
//
// Threads: every function may be called from any thread; the two cached lists are computed by
// the first caller while later ones wait.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvarin::term::windows {

inline constexpr std::string_view kWindowsTarget = "tolvarin_desktop_lib::term::windows";

struct ShellInfo {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const ShellInfo&, const ShellInfo&) = default;
};

// {"name", "program", "args"} in that order. A program that is not valid UTF-8 cannot be
// serialised: nlohmann's type_error, which pty_shells turns into its plain error.
[[nodiscard]] nlohmann::ordered_json to_json(const ShellInfo& shell);

// The display name of PowerShell 7, on every system.
inline constexpr std::string_view kPowerShell7 = "PowerShell 7";

// The Windows build's core shells and their well-known places (data of that build, kept beside
// the stand-in that replaces them).
struct CoreShellRow {
    std::string_view executable;
    std::string_view display_name;
};
inline constexpr CoreShellRow kWindowsCoreShells[] = {
    {"pwsh.exe", "PowerShell 7"},
    {"powershell.exe", "Windows PowerShell"},
    {"cmd.exe", "CMD"},
};
struct WellKnownRow {
    std::string_view executable;
    std::string_view variable;
    std::string_view relative;
};
inline constexpr WellKnownRow kWindowsWellKnownShells[] = {
    {"pwsh.exe", "ProgramW6432", "PowerShell\\7\\pwsh.exe"},
    {"pwsh.exe", "ProgramFiles", "PowerShell\\7\\pwsh.exe"},
    {"pwsh.exe", "ProgramFiles(x86)", "PowerShell\\7\\pwsh.exe"},
    {"powershell.exe", "SystemRoot", "System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
    {"cmd.exe", "SystemRoot", "System32\\cmd.exe"},
    {"wsl.exe", "SystemRoot", "System32\\wsl.exe"},
    {"bash.exe", "ProgramW6432", "Git\\bin\\bash.exe"},
    {"bash.exe", "ProgramFiles", "Git\\bin\\bash.exe"},
    {"bash.exe", "ProgramFiles(x86)", "Git\\bin\\bash.exe"},
    {"bash.exe", "LOCALAPPDATA", "Programs\\Git\\bin\\bash.exe"},
};
inline constexpr std::string_view kWslListKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
inline constexpr std::string_view kWslNeverListed[] = {"docker-desktop", "docker-desktop-data",
                                                       "rancher-desktop", "rancher-desktop-data"};

// PowerShell 7's places when it is not on PATH, in order.
inline constexpr std::string_view kPwshLocations[] = {"/opt/microsoft/powershell/7/pwsh",
                                                      "/usr/bin/pwsh"};

// The Windows rule for a PATH value: ";" separates entries except between double quotes, the
// quotes themselves are dropped, an empty segment is an empty entry. Pure.
[[nodiscard]] std::vector<std::string> split_windows_path_list(std::string_view value);

// The Git Bash rule: a bash found on PATH counts only when the folder two levels above it holds
// cmd/git.exe (the system's own bash launcher does not). `is_file` answers whether a path is an
// existing file.
[[nodiscard]] bool accept_git_bash(
    const std::filesystem::path& bash,
    const std::function<bool(const std::filesystem::path&)>& is_file);

// The first absolute directory of `path_value` (":"-separated; empty and relative entries are
// skipped) in which `name` is a regular file, following links. None: not found.
[[nodiscard]] std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                                std::string_view path_value);

// Where discovery looks; the defaults are the machine's.
struct ShellSources {
    std::filesystem::path shells_file = "/etc/shells";
    // None: the login shell of the password database.
    std::optional<std::string> login_shell;
    // None: the application's PATH.
    std::optional<std::string> path_value;
    std::vector<std::string> pwsh_locations{std::begin(kPwshLocations), std::end(kPwshLocations)};
};

// The core list from `sources`, computed afresh (blocking file-system reads). Logs the warning
// "CORE_SHELLS is empty, PATH=<debug>, SHELL=<debug>" at warn when nothing is found.
[[nodiscard]] std::vector<ShellInfo> resolve_core_shells(const ShellSources& sources);

// The cached lists.
[[nodiscard]] const std::vector<ShellInfo>& shell_list();
[[nodiscard]] const std::vector<ShellInfo>& discover_git_bash_and_wsl();

}  // namespace tolvarin::term::windows
