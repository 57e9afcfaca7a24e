// Home directory, candidate file paths and "~/" expansion.
#include "conn/ssh/config/paths.hpp"

#include <mutex>

#include "core/log.hpp"
#include "platform/known_folders.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh::config";
constexpr const char* kDefaultMachineDir = "/etc/ssh";

std::mutex g_machine_mutex;
std::optional<std::filesystem::path> g_machine_dir{kDefaultMachineDir};

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    // As OpenSSH does: $HOME as it is, else the password database.
    return platform::home_dir({.absolute_only = false, .password_database = true});
}

std::optional<std::filesystem::path> machine_dir() {
    std::lock_guard lock(g_machine_mutex);
    return g_machine_dir;
}

void set_machine_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(g_machine_mutex);
    g_machine_dir = std::move(dir);
}

void reset_machine_dir() {
    set_machine_dir(std::filesystem::path(kDefaultMachineDir));
}

std::string local_user_name() {
    return platform::user_name();
}

SshConfigPaths ssh_config_paths() {
    SshConfigPaths out;
    if (auto home = home_dir()) out.user = *home / ".ssh" / "config";
    if (auto dir = machine_dir()) out.machine = *dir / "ssh_config";
    return out;
}

std::vector<std::filesystem::path> user_known_hosts_path() {
    if (auto home = home_dir()) return {*home / ".ssh" / "known_hosts"};
    return {};
}

std::vector<std::filesystem::path> global_known_hosts_path() {
    if (auto dir = machine_dir()) return {*dir / "ssh_known_hosts"};
    return {};
}

std::optional<std::filesystem::path> expand_home(std::string_view text) {
    if (text.size() >= 2 && text.starts_with("~/")) {
        auto home = home_dir();
        if (!home) {
            TLOG_WARN(kLogTarget,
                      "known_hosts: cannot expand '~' in path '{}': home dir unavailable", text);
            return std::nullopt;
        }
        // Joined as text, so the rest stays exactly as written.
        return std::filesystem::path(home->string() + "/" + std::string(text.substr(2)));
    }
    return std::filesystem::path(text);
}

}  // namespace tolvarin::conn::ssh::config
