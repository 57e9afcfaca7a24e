// Child processes of the desktop tests: the shared starter with their defaults, and a look
// at a process's descendants.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace tolvarin::e2e_desktop {

inline std::string read_text(const std::filesystem::path& file) {
    return testing::read_file(file);
}

using testing::eventually;

// The shared starter with the desktop tests' defaults: exactly the environment given, output
// in a file, killed at once when the test is done with it.
class ChildProcess : public testing::ChildProcess {
  public:
    // `end_group`: at the end, also kill what the program left in its group (a browser engine's
    // helper processes, programs it launched).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output, bool end_group)
        : testing::ChildProcess({.argv = argv,
                                 .env = env,
                                 .output = output,
                                 .end_group = end_group,
                                 .stop_grace = std::chrono::milliseconds(0)}) {}
};

// The processes below `root` (children, grandchildren, ...) whose program is named `program`,
// read from /proc.
inline std::vector<pid_t> descendants_named(pid_t root, const std::string& program) {
    namespace fs = std::filesystem;
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        // After "pid (comm) " come the state and the parent's pid.
        pid_t pid = 0, ppid = 0;
        const char* ppid_at = stat.c_str() + close + 4;
        std::from_chars(ppid_at, stat.c_str() + stat.size(), ppid);
        std::from_chars(name.data(), name.data() + name.size(), pid);
        parent_of.emplace_back(pid, ppid);
    }
    auto below_root = [&](pid_t pid) {
        for (int depth = 0; depth < 16 && pid > 1; ++depth) {
            pid_t parent = 0;
            for (const auto& [p, pp] : parent_of) {
                if (p == pid) parent = pp;
            }
            if (parent == root) return true;
            pid = parent;
        }
        return false;
    };
    std::vector<pid_t> found;
    for (const auto& [pid, ppid] : parent_of) {
        const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (fs::path(argv0).filename() == program && below_root(pid)) found.push_back(pid);
    }
    return found;
}

}  // namespace tolvarin::e2e_desktop
