// The successor of process.hpp: posix_spawn, with every descriptor past the standard three
// closed in the child (a descriptor someone left inheritable stays ours).
#include <spawn.h>
#include <unistd.h>

#include "platform/process.hpp"

extern char** environ;

namespace tolvarin::platform {

std::expected<void, SysError> start_successor(const std::filesystem::path& exe,
                                              const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(system_error("start " + exe.string(), rc));
    return {};
}

}  // namespace tolvarin::platform
