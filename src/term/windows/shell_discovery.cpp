#include "term/windows/shell_discovery.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/known_folders.hpp"
#include "platform/user_account.hpp"
#include "term/windows/shell_integration.hpp"

namespace tolvarin::term::windows {
namespace {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

bool is_executable_file(const fs::path& p) {
    return is_plain_file(p) && ::access(p.c_str(), X_OK) == 0;
}

std::string debug_form(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (const char c : *value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

std::optional<std::string> env_value(const char* name) {
    const auto v = platform::env_value_as_set(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

// The lines of /etc/shells that name a file: comments and blank lines left out.
std::vector<std::string> listed_shells(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto last = line.find_last_not_of(" \t\r");
        out.push_back(line.substr(first, last - first + 1));
    }
    return out;
}

std::optional<fs::path> find_pwsh(const ShellSources& sources, const std::string& path_value) {
    if (auto on_path = find_in_path("pwsh", path_value)) return on_path;
    for (const auto& place : sources.pwsh_locations) {
        if (is_plain_file(place)) return fs::path(place);
    }
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const ShellInfo& shell) {
    nlohmann::ordered_json j;
    j["name"] = shell.name;
    j["program"] = shell.program;
    j["args"] = shell.args;
    return j;
}

std::vector<std::string> split_windows_path_list(std::string_view value) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (const char c : value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(std::move(current));
    return out;
}

bool accept_git_bash(const fs::path& bash, const std::function<bool(const fs::path&)>& is_file) {
    const fs::path top = bash.parent_path().parent_path();
    if (top.empty()) return false;
    return is_file(top / "cmd" / "git.exe");
}

std::optional<fs::path> find_in_path(std::string_view name, std::string_view path_value) {
    std::size_t at = 0;
    while (at <= path_value.size()) {
        auto end = path_value.find(':', at);
        if (end == std::string_view::npos) end = path_value.size();
        const std::string_view dir = path_value.substr(at, end - at);
        at = end + 1;
        // An empty or relative entry would search the application's working directory.
        if (dir.empty() || dir.front() != '/') continue;
        fs::path candidate = fs::path(dir) / name;
        if (is_plain_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<ShellInfo> resolve_core_shells(const ShellSources& sources) {
    std::optional<std::string> login = sources.login_shell;
    if (!login) {
        if (auto account = platform::current_user_account(); account && !account->shell.empty())
            login = account->shell;
    }
    const std::optional<std::string> path_env =
        sources.path_value ? sources.path_value : env_value("PATH");
    const std::string path_value = path_env.value_or("");
    const std::optional<fs::path> pwsh = find_pwsh(sources, path_value);
    std::optional<fs::path> pwsh_real;
    if (pwsh) {
        std::error_code ec;
        pwsh_real = fs::canonical(*pwsh, ec);
        if (ec) pwsh_real.reset();
    }

    std::vector<ShellInfo> out;
    std::set<fs::path> seen;
    auto add = [&](const std::string& listed) {
        if (listed.empty() || listed.front() != '/' || !is_executable_file(listed)) return;
        std::error_code ec;
        const fs::path real = fs::canonical(listed, ec);
        if (ec || !seen.insert(real).second) return;
        if (pwsh_real && real == *pwsh_real) {
            out.push_back({std::string(kPowerShell7), listed, powershell_arguments()});
        } else {
            out.push_back({real.filename().string(), listed, {}});
        }
    };
    if (login) add(*login);
    for (const auto& listed : listed_shells(sources.shells_file)) add(listed);
    if (pwsh) add(pwsh->string());

    if (out.empty()) {
        TLOG_WARN(kWindowsTarget, "CORE_SHELLS is empty, PATH={}, SHELL={}", debug_form(path_env),
                  debug_form(login));
    }
    return out;
}

const std::vector<ShellInfo>& shell_list() {
    static const std::vector<ShellInfo> list = resolve_core_shells(ShellSources{});
    return list;
}

const std::vector<ShellInfo>& discover_git_bash_and_wsl() {
    // Neither WSL nor Git Bash exists on this system.
    static const std::vector<ShellInfo> list;
    return list;
}

}  // namespace tolvarin::term::windows
