// XDG base directories, home and the runtime directory from the environment and the password
// database.
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/local_socket.hpp"

namespace tolvarin::platform {
namespace {

// This user's password-database entry; its strings live in `buf`.
const passwd* password_entry(passwd& pw, std::vector<char>& buf) {
    // sysconf answers -1 when it knows no limit; the fixed size serves then.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd* found = nullptr;
    // A user without an entry is no error for getpwuid_r: it returns 0 and leaves `found` null.
    // Callers thus see null for both a failed lookup and a missing entry.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0) return nullptr;
    return found;
}

std::optional<std::filesystem::path> password_home() {
    passwd pw{};
    std::vector<char> buf;
    const passwd* found = password_entry(pw, buf);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // Copies the string out before `buf`, which holds it, goes away.
    return std::filesystem::path(found->pw_dir);
}

bool counts(std::string_view value, const HomeRules& rules) {
    // The emptiness test must come first, since front() needs a character.
    return !value.empty() && (!rules.absolute_only || value.front() == '/');
}

}  // namespace

std::optional<std::string_view> env_value(const char* name) {
    auto v = env_value_as_set(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The view points into the environment itself, so it must be copied before anything changes that
// variable.
std::optional<std::string_view> env_value_as_set(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

std::optional<std::filesystem::path> home_dir(HomeRules rules) {
    // A value the rules reject is passed over, not reported: with absolute_only, HOME="work" leads
    // on to the password database.
    if (auto home = env_value("HOME"); home && counts(*home, rules)) {
        return std::filesystem::path(*home);
    }
    if (!rules.password_database) return std::nullopt;
    auto entry = password_home();
    // The database entry has to meet the same rules as $HOME.
    if (!entry || !counts(entry->native(), rules)) return std::nullopt;
    return entry;
}

std::string user_name() {
    passwd pw{};
    std::vector<char> buf;
    const passwd* found = password_entry(pw, buf);
    if (found == nullptr || found->pw_name == nullptr) return {};
    return found->pw_name;
}

// Data is preset before the switch, so its case changes nothing. `rules` matter only for the
// default under home. With XDG_CONFIG_HOME="conf" and HOME="/home/u" the relative value is ignored
// and the result is /home/u/.config.
std::optional<std::filesystem::path> xdg_base(XdgBase base, HomeRules rules) {
    const char* variable = "XDG_DATA_HOME";
    std::filesystem::path fallback = ".local/share";
    switch (base) {
        case XdgBase::Data:
            break;
        case XdgBase::Config:
            variable = "XDG_CONFIG_HOME";
            fallback = ".config";
            break;
        case XdgBase::State:
            variable = "XDG_STATE_HOME";
            fallback = ".local/state";
            break;
        case XdgBase::Cache:
            variable = "XDG_CACHE_HOME";
            fallback = ".cache";
            break;
    }
    // env_value never hands out an empty view, so front() is valid here.
    if (auto value = env_value(variable); value && value->front() == '/') {
        return std::filesystem::path(*value);
    }
    auto home = home_dir(rules);
    if (!home) return std::nullopt;
    return *home / fallback;
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
    // A value that fails one of these tests is no error; the folder under /tmp is used instead.
    if (auto xdg = env_value("XDG_RUNTIME_DIR");
        xdg && xdg->front() == '/' && check_private_dir(*xdg)) {
        return std::filesystem::path(*xdg);
    }
    // The uid keeps users apart in the shared /tmp: user 1000 gets /tmp/tolvarin-1000.
    std::filesystem::path dir = fmt::format("/tmp/tolvarin-{}", ::getuid());
    auto made = ensure_private_dir(dir);
    if (!made) {
        // Only a refusal gets the wording about a private directory; another failure passes on its
        // own message.
        if (made.error().kind == SysErrorKind::Refused) {
            return std::unexpected(
                fmt::format("{} is not a private directory of this user", dir.string()));
        }
        return std::unexpected(made.error().message());
    }
    return dir;
}

}  // namespace tolvarin::platform
