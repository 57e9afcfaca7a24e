// The user environment block: the environment a login would give the current user (not a copy
// of the application's own), optionally with overrides laid over it. Local shells get it, and
// local command execution reads the user's search path from it.
//
// Sources, in this order; a later source replaces the value of an earlier entry of the same
// name where that entry stands:
//   1. HOME, USER, LOGNAME and SHELL from the password database (SHELL /bin/sh when empty);
//   2. PATH from the login definitions: ENV_SUPATH for uid 0, ENV_PATH otherwise;
//   3. every assignment of the system environment file;
//   4. LANG and LC_* of the system locale file;
//   5. the variables of the desktop session that no file holds (DISPLAY, WAYLAND_DISPLAY,
//      XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR), from the application's own
//      environment where they are set.
// A missing file adds nothing; a file that exists but cannot be read fails the block.
//
// All functions are pure apart from reading those files and the password database, keep no
// state and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/user_account.hpp"

namespace tolvarin::term::windows {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using EnvOverrides = std::map<std::string, std::string>;

// An environment in the block layout: entries of name, "=", value, each ended by one NUL,
// the whole ended by one more NUL. `System` is the user's environment as composed; `Owned`
// has overrides laid over it. Both are plain bytes here (no UTF-16): names and values are
// whatever the files and the account hold.
struct EnvironmentBlock {
    enum class Form { System, Owned };
    Form form = Form::System;
    std::string bytes;

    // The entries as "NAME=VALUE" texts, in block order (an envp for exec).
    [[nodiscard]] std::vector<std::string> entries() const;
};

// Where the sources are read; the defaults are the machine's. Tests point them at a fixture.
struct EnvironmentSources {
    std::filesystem::path environment_file = "/etc/environment";
    std::filesystem::path locale_file = "/etc/default/locale";
    std::filesystem::path login_defs = "/etc/login.defs";
    // None: the password-database entry of this process's real uid.
    std::optional<platform::UserAccount> account;
    // None: the desktop-session variables of this process's environment.
    std::optional<EnvPairs> session;
};

// The step text every failure of the block starts with; the pty layer logs it with its
// fallback to the inherited environment.
inline constexpr std::string_view kBlockFailed = "CreateEnvironmentBlock failed";

// The user's environment. With no overrides (absent or empty) the composed block itself
// (`System`). Otherwise (`Owned`): the user's entries in block order without those whose
// name equals an override's name exactly (names are case-sensitive here; a name that begins
// with "=" is always kept), then every override in the map's order.
// Errors: a chain of text, "CreateEnvironmentBlock failed: " and the cause (the account
// lookup, or reading a file that exists).
[[nodiscard]] std::expected<EnvironmentBlock, std::string> user_environment(
    const std::optional<EnvOverrides>& overrides, const EnvironmentSources& sources = {});

// The (name, value) pairs of a block, in block order, up to the first empty entry (or the end
// of the bytes). The name runs up to the first "=" at position 1 or later, so a leading "="
// belongs to the name; an entry with no such "=" is (whole entry, empty value).
[[nodiscard]] EnvPairs parse_env_block(std::string_view block);

}  // namespace tolvarin::term::windows
