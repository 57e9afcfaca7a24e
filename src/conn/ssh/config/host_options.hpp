// Per-host SSH options from the ssh_config cache: host-key checking, known_hosts files,
// hashing, alias, revoked keys and the host-key algorithm preference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tolvarin::conn::ssh::config {

enum class StrictHostKeyChecking : std::uint8_t { Ask, Yes, AcceptNew, No };

// "Ask", "Yes", "AcceptNew", "No" (log records).
[[nodiscard]] std::string_view variant_name(StrictHostKeyChecking v);
// "ask", "yes", "accept-new", "no" (the user interface's form).
[[nodiscard]] std::string_view wire_name(StrictHostKeyChecking v);

struct HostOptions {
    StrictHostKeyChecking strict_host_key_checking = StrictHostKeyChecking::Ask;
    // Whether entries we append get a hashed host field.
    bool hash_known_hosts = false;
    // The first one is where accepted keys are appended; may be empty.
    std::vector<std::filesystem::path> user_known_hosts;
    std::vector<std::filesystem::path> global_known_hosts;
    std::optional<std::filesystem::path> revoked_host_keys;
    // Name under which the host's key is looked up and stored instead of the host name.
    std::optional<std::string> host_key_alias;
    // Non-empty when set; absent means the SSH library's default preference.
    std::optional<std::vector<std::string>> host_key_algorithms;
};

// Both default known_hosts lists, Ask, nothing else: used when the computation itself failed.
[[nodiscard]] HostOptions fallback_host_options();

// The options for `host` (lower-cased here before matching). Blocking: reads the cache and
// may reparse the files. Never fails.
[[nodiscard]] HostOptions host_options(std::string_view host);

// host_options on the blocking pool; the fallback options if that task fails. Completes on
// the caller's executor.
[[nodiscard]] boost::asio::awaitable<HostOptions> load_host_options(std::string host);

// Whether the SSH library takes `name` as a host-key algorithm.
[[nodiscard]] bool is_supported_host_key_algorithm(std::string_view name);

}  // namespace tolvarin::conn::ssh::config
