// The user's login environment from the password database and the system's files.
#include "term/windows/user_environment.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <set>

#include <fmt/format.h>

#include "platform/fd_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_fs.hpp"

namespace tolvarin::term::windows {

namespace {

// These files are a few lines long; a larger one is not a configuration file.
constexpr std::size_t kLargestFile = 1U << 20;
// What a login without a login definition gives: the common directories, with the
// administrative ones for the superuser.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kDefaultSuperPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kDefaultShell = "/bin/sh";
// The desktop session's variables: only the running session knows them.
constexpr std::array<const char*, 5> kSessionNames = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

std::string failed(std::string_view cause) {
    return fmt::format("{}: {}", kBlockFailed, cause);
}

std::string describe(const platform::SysError& e) {
    if (e.kind == platform::SysErrorKind::System)
        return fmt::format("{} (os error {})", e.message(), e.code);
    return e.message();
}

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_optional(
    const std::filesystem::path& path) {
    auto fd = platform::fs::open_file(path, {.read = true});
    if (!fd) {
        const int code = fd.error().code;
        if (code == ENOENT || code == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(
            describe(platform::system_error(fmt::format("open {}", path.native()), code)));
    }
    auto bytes = platform::read_to_end(fd->get(), kLargestFile);
    if (!bytes) {
        auto e = bytes.error();
        e.operation = fmt::format("read {}", path.native());
        return std::unexpected(describe(e));
    }
    return std::optional<std::string>(
        std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

bool valid_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
    });
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trim(text.substr(0, end));
        if (!line.empty() && line.front() != '#') fn(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// NAME=VALUE lines, as the system environment and locale files hold them: an optional
// "export ", a value in matching single or double quotes loses them. Lines that assign
// nothing valid are skipped, as a login skips them.
EnvPairs parse_assignments(std::string_view text) {
    EnvPairs out;
    for_each_line(text, [&out](std::string_view line) {
        constexpr std::string_view kExport = "export ";
        if (line.starts_with(kExport)) line = trim(line.substr(kExport.size()));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const auto name = trim(line.substr(0, eq));
        auto value = trim(line.substr(eq + 1));
        if (!valid_name(name)) return;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out.emplace_back(std::string(name), std::string(value));
    });
    return out;
}

// The value of `key` in the login definitions ("KEY<blanks>VALUE"); the last one counts.
std::optional<std::string> login_definition(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        const auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos || line.substr(0, gap) != key) return;
        found = std::string(trim(line.substr(gap)));
    });
    return found;
}

// Sets `name` in place when present, else appends it.
void put(EnvPairs& env, std::string_view name, std::string_view value) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
    if (it != env.end())
        it->second = std::string(value);
    else
        env.emplace_back(std::string(name), std::string(value));
}

void append_entry(std::string& block, std::string_view name, std::string_view value) {
    block.append(name);
    block.push_back('=');
    block.append(value);
    block.push_back('\0');
}

std::expected<EnvPairs, std::string> compose(const EnvironmentSources& sources) {
    platform::UserAccount account;
    if (sources.account) {
        account = *sources.account;
    } else {
        auto found = platform::current_user_account();
        if (!found) return std::unexpected(describe(found.error()));
        account = std::move(*found);
    }
    EnvPairs env;
    if (!account.home.empty()) put(env, "HOME", account.home);
    put(env, "USER", account.name);
    put(env, "LOGNAME", account.name);
    put(env, "SHELL", account.shell.empty() ? kDefaultShell : std::string_view(account.shell));

    auto defs = read_optional(sources.login_defs);
    if (!defs) return std::unexpected(defs.error());
    const bool super = account.uid == 0;
    std::optional<std::string> path;
    if (*defs) path = login_definition(**defs, super ? "ENV_SUPATH" : "ENV_PATH");
    // The definition may be written with or without its variable's name.
    if (path && path->starts_with("PATH=")) path->erase(0, 5);
    put(env, "PATH", path ? std::string_view(*path) : (super ? kDefaultSuperPath : kDefaultPath));

    auto environment = read_optional(sources.environment_file);
    if (!environment) return std::unexpected(environment.error());
    if (*environment)
        for (const auto& [name, value] : parse_assignments(**environment)) put(env, name, value);

    auto locale = read_optional(sources.locale_file);
    if (!locale) return std::unexpected(locale.error());
    if (*locale)
        for (const auto& [name, value] : parse_assignments(**locale))
            if (name == "LANG" || name.starts_with("LC_")) put(env, name, value);

    if (sources.session) {
        for (const auto& [name, value] : *sources.session) put(env, name, value);
    } else {
        for (const char* name : kSessionNames)
            if (auto value = platform::env_value(name)) put(env, name, *value);
    }
    return env;
}

}  // namespace

std::vector<std::string> EnvironmentBlock::entries() const {
    std::vector<std::string> out;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const auto entry = rest.substr(0, end);
        if (entry.empty()) break;
        out.emplace_back(entry);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

EnvPairs parse_env_block(std::string_view block) {
    EnvPairs out;
    while (!block.empty()) {
        const auto end = block.find('\0');
        const auto entry = block.substr(0, end);
        if (entry.empty()) break;
        const auto eq = entry.find('=', 1);
        if (eq == std::string_view::npos)
            out.emplace_back(std::string(entry), std::string());
        else
            out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return out;
}

std::expected<EnvironmentBlock, std::string> user_environment(
    const std::optional<EnvOverrides>& overrides, const EnvironmentSources& sources) {
    auto env = compose(sources);
    if (!env) return std::unexpected(failed(env.error()));
    EnvironmentBlock block;
    const bool overriding = overrides && !overrides->empty();
    block.form = overriding ? EnvironmentBlock::Form::Owned : EnvironmentBlock::Form::System;
    for (const auto& [name, value] : *env) {
        if (overriding && !name.starts_with('=') && overrides->contains(name)) continue;
        append_entry(block.bytes, name, value);
    }
    if (overriding)
        for (const auto& [name, value] : *overrides) append_entry(block.bytes, name, value);
    block.bytes.push_back('\0');
    return block;
}

}  // namespace tolvarin::term::windows
