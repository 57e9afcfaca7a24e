// Home directory, candidate file paths and "~/" expansion.
#include "conn/ssh/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh::config";
constexpr const char* kDefaultMachineDir = "/etc/ssh";

std::mutex g_machine_mutex;
std::optional<std::filesystem::path> g_machine_dir{kDefaultMachineDir};

// The password database entry of the current user, read with a bounded buffer.
std::optional<passwd> current_passwd(std::vector<char>& buf) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    return pw;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    std::vector<char> buf;
    auto pw = current_passwd(buf);
    if (!pw || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw->pw_dir);
}

std::optional<std::filesystem::path> machine_dir() {
    std::lock_guard lock(g_machine_mutex);
    return g_machine_dir;
}

void set_machine_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(g_machine_mutex);
    g_machine_dir = std::move(dir);
}

void reset_machine_dir() { set_machine_dir(std::filesystem::path(kDefaultMachineDir)); }

std::string local_user_name() {
    std::vector<char> buf;
    auto pw = current_passwd(buf);
    if (!pw || pw->pw_name == nullptr) return {};
    return pw->pw_name;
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
            TLOG_WARN(kLogTarget, "known_hosts: cannot expand '~' in path '{}': home dir unavailable",
                      text);
            return std::nullopt;
        }
        // Joined as text, so the rest stays exactly as written.
        return std::filesystem::path(home->string() + "/" + std::string(text.substr(2)));
    }
    return std::filesystem::path(text);
}

}  // namespace tolvarin::conn::ssh::config
