// Known folders: the XDG base directories, the home directory and the application's id.
//
// Every call reads the environment when it is called (tests point HOME and XDG_* at
// temporary folders), keeps no cache and may be called from any thread. The XDG rules ignore
// a relative value of XDG_*: such a variable counts as unset.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::platform {

// The application's id, the folder name under each base directory.
inline constexpr std::string_view kAppId = "com.tolvarin-desktop.app";

// The value of an environment variable, nothing when unset or empty.
[[nodiscard]] std::optional<std::string_view> env_value(const char* name);
// The value as set, an empty one included; nothing only when unset.
[[nodiscard]] std::optional<std::string_view> env_value_as_set(const char* name);

// Which home directories count. Callers differ on purpose (the ssh configuration takes $HOME
// as it is, as OpenSSH does; our own folders want an absolute one), so each says what it
// accepts.
struct HomeRules {
    // A relative $HOME (or password-database entry) counts as unset.
    bool absolute_only = true;
    // When $HOME does not count, ask the password database for this user's entry.
    bool password_database = true;
};

// $HOME when set and non-empty (and absolute, when the rules ask), else the password
// database's directory for this user when the rules allow it; nothing when neither counts.
[[nodiscard]] std::optional<std::filesystem::path> home_dir(HomeRules rules = {});

// This user's account name from the password database; empty when it has no entry.
[[nodiscard]] std::string user_name();

enum class XdgBase {
    Data,    // $XDG_DATA_HOME, else ~/.local/share
    Config,  // $XDG_CONFIG_HOME, else ~/.config
    State,   // $XDG_STATE_HOME, else ~/.local/state
    Cache,   // $XDG_CACHE_HOME, else ~/.cache
};

// The base directory: the variable when absolute, else its default under home_dir(rules);
// nothing when neither is there. Nothing is created.
[[nodiscard]] std::optional<std::filesystem::path> xdg_base(XdgBase base, HomeRules rules = {});

// The private runtime directory: $XDG_RUNTIME_DIR when it is an absolute directory owned by
// this user that no one else may enter, otherwise /tmp/tolvarin-<uid>, created with mode 0700.
// An existing fallback that is a link, belongs to someone else or that others may enter is
// refused, with an error text naming it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_dir();

}  // namespace tolvarin::platform
