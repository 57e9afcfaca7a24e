// The process-wide cache of the parsed ssh_config files (the user's, then the machine's).
//
// Filled in the background at start-up and checked on every use: when either file appears,
// disappears or gets a new last-write time, both are parsed again. One mutex guards it; files
// are never parsed while it is held. All calls block (file reads) except preload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "conn/ssh/config/ssh_config.hpp"

namespace tolvarin::conn::ssh::config {

// The host-key algorithm list a configuration starts from (the SSH library's preference).
[[nodiscard]] const std::vector<std::string>& default_host_key_algorithms();
// An empty configuration with the default algorithm lists.
[[nodiscard]] SshConfig new_ssh_config();

enum class ConfigOrigin { User, Machine };

// `config` with the blocks of the file at `path` appended; unchanged when the file is missing
// (silently), unreadable or does not parse (each with a warning). Never fails. Relative
// Include paths resolve against the file's directory; "~/" in Include only in user files.
[[nodiscard]] SshConfig parse_ssh_config(SshConfig config, const std::filesystem::path& path,
                                         ConfigOrigin origin);

// Parses both files again and replaces the cache content.
void load_ssh_config();

// Starts load_ssh_config on the blocking pool and returns at once; the outcome is ignored.
void preload_ssh_config();

// Reloads when a file changed (or nothing was loaded yet), then queries the cached
// configuration for `host` (already lower-cased by the caller).
[[nodiscard]] HostParams cached_host_params(std::string_view host);

// How many loads have completed in this process; lets tests see whether a query reparsed.
[[nodiscard]] std::uint64_t ssh_config_load_count();

}  // namespace tolvarin::conn::ssh::config
