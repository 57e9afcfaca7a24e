// The SSH client configuration every session of the system uses, and the algorithm
// preferences with the legacy names appended after the base lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>

namespace tolvarin::conn::ssh {

struct AlgorithmPreferences {
    std::vector<std::string> kex, host_key, cipher, mac, compression;
};

// The base lists; `host_key_override` replaces the host-key list when present.
[[nodiscard]] AlgorithmPreferences base_algorithms(
    const std::optional<std::vector<std::string>>& host_key_override = std::nullopt);
// Appends the legacy key-exchange, host-key and cipher names (copies, then replaces).
void preferred_algorithms(AlgorithmPreferences& prefs);

struct ClientConfig {
    AlgorithmPreferences algorithms;
    std::uint64_t rekey_bytes = 1073741824;
    std::uint32_t rekey_seconds = 3600;
    std::uint32_t keepalive_seconds = 30;
    unsigned keepalive_limit = 200;
};

[[nodiscard]] ClientConfig client_config(AlgorithmPreferences algorithms);

// The public-key signature types accepted for user authentication ("ssh-rsa" included).
[[nodiscard]] const std::string& accepted_public_key_types();

// Applies the configuration to a fresh session; the error names the option libssh refused.
[[nodiscard]] std::optional<std::string> apply_client_config(ssh_session session,
                                                             const ClientConfig& config);

[[nodiscard]] std::string join_names(const std::vector<std::string>& names);

}  // namespace tolvarin::conn::ssh
