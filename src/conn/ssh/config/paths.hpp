// Where the SSH client files live: the home directory, the user's and the machine's ssh_config
// and known_hosts files, and "~/" expansion of paths written in ssh_config.
//
// The machine directory is /etc/ssh here (the system-wide ssh directory); tests and embedders
// can point it elsewhere, or at nothing, with set_machine_dir.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::conn::ssh::config {

// $HOME when set and not empty, otherwise the home directory of the current user as the
// password database reports it; absent when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The machine's ssh directory (default /etc/ssh); absent when it was set to none.
[[nodiscard]] std::optional<std::filesystem::path> machine_dir();
// Replaces the machine's ssh directory for this process: a path, or nullopt for none.
void set_machine_dir(std::optional<std::filesystem::path> dir);
// Goes back to /etc/ssh.
void reset_machine_dir();

// The name of the local user (for "Match localuser"); empty when unknown.
[[nodiscard]] std::string local_user_name();

struct SshConfigPaths {
    std::optional<std::filesystem::path> user;     // ~/.ssh/config
    std::optional<std::filesystem::path> machine;  // <machine dir>/ssh_config
};
// The two candidate files, user file first. Touches no file.
[[nodiscard]] SshConfigPaths ssh_config_paths();

// Default known_hosts lists: [~/.ssh/known_hosts] and [<machine dir>/ssh_known_hosts], each
// empty when its directory is unavailable.
[[nodiscard]] std::vector<std::filesystem::path> user_known_hosts_path();
[[nodiscard]] std::vector<std::filesystem::path> global_known_hosts_path();

// A path as written in ssh_config: "~/rest" is joined to the home directory (absent, with a
// warning, when there is none); any other text, a lone "~" or "~user" included, is returned
// unchanged.
[[nodiscard]] std::optional<std::filesystem::path> expand_home(std::string_view text);

}  // namespace tolvarin::conn::ssh::config
