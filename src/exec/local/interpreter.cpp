// The interpreter search of local commands.
#include "exec/local/interpreter.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/known_folders.hpp"

namespace tolvarin::exec::local {

namespace {

namespace fs = std::filesystem;

bool executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Searches a PATH list; relative entries would depend on our working directory, so they are
// skipped like empty ones.
std::optional<fs::path> search_list(std::string_view list) {
    while (true) {
        const auto end = list.find(':');
        const auto dir = list.substr(0, end);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / kInterpreter;
            if (executable_file(candidate)) return candidate;
        }
        if (end == std::string_view::npos) return std::nullopt;
        list.remove_prefix(end + 1);
    }
}

std::optional<fs::path> own_exe_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::optional<fs::path> find_interpreter(const Overlay* overlay, const InterpreterPlaces& places) {
    if (overlay != nullptr) {
        if (auto path = overlay->find("PATH"); path != overlay->end())
            if (auto found = search_list(path->second)) return found;
    }
    std::vector<fs::path> dirs;
    if (auto exe = places.exe_dir ? places.exe_dir : own_exe_dir()) dirs.push_back(*exe);
    dirs.insert(dirs.end(), places.system_dirs.begin(), places.system_dirs.end());
    for (const auto& dir : dirs) {
        if (!dir.is_absolute()) continue;
        fs::path candidate = dir / kInterpreter;
        if (executable_file(candidate)) return candidate;
    }
    if (places.process_path) return search_list(*places.process_path);
    auto path = platform::env_value("PATH");
    return path ? search_list(*path) : std::nullopt;
}

std::vector<std::string> command_argv(const std::optional<fs::path>& interpreter,
                                      std::string_view cmd) {
    if (!interpreter) return {std::string(kPosixShell), "-c", std::string(cmd)};
    std::string text(kEncodingPrefix);
    text.append(cmd);
    return {interpreter->native(), "-NoLogo", "-NoProfile", "-NonInteractive",
            "-ExecutionPolicy",    "Bypass",  "-Command",   std::move(text)};
}

}  // namespace tolvarin::exec::local
