// known_hosts files: lookup of a server key (plain and hashed host fields, patterns with
// wildcards and negation, [host]:port, @revoked and @cert-authority), the revoked-keys file,
// and appending an accepted key.
//
// Files are streamed line by line; nothing is cached and no lock is taken. Every blocking
// function here may run on any thread; the asynchronous ones run it on the blocking pool and
// complete on the caller's executor. A job on the pool works on a libssh key of its own
// (decoded from the key's text), never on one that another thread may use meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/config/host_options.hpp"
#include "conn/ssh/keys/public_key.hpp"

namespace tolvarin::conn::ssh::config {

enum class HostKeyStatus : std::uint8_t { Known, Unknown, Mismatch, Revoked };

// "Known", "Unknown", "Mismatch", "Revoked" (log records).
[[nodiscard]] std::string_view variant_name(HostKeyStatus s);
// "known", "unknown", "mismatch", "revoked" (the user interface's form).
[[nodiscard]] std::string_view wire_name(HostKeyStatus s);

// The server as known_hosts names it: a lower-case name and the port.
struct LookupName {
    std::string name;
    std::uint16_t port = 22;
    // The name on port 22, otherwise "[name]:port".
    [[nodiscard]] std::string text() const;
};

// The alias when set, otherwise the host; ASCII letters lower-cased.
[[nodiscard]] LookupName lookup_name_for(const HostOptions& options, std::string_view host,
                                         std::uint16_t port);

// Revoked wins, then Known, then Mismatch, else Unknown.
[[nodiscard]] HostKeyStatus combine_statuses(std::span<const HostKeyStatus> statuses);

namespace known_hosts {

// Whether a known_hosts host field (plain pattern list or "|1|salt|hash") names `name`.
// Plain patterns without brackets only name servers on port 22.
[[nodiscard]] bool host_field_matches(std::string_view field, const LookupName& name);
// The same for the field of an @revoked line, where every pattern is compared with the text
// form ("*" also names "[name]:2222"), so that a revocation is never narrower than OpenSSH's.
[[nodiscard]] bool revoked_field_matches(std::string_view field, const LookupName& name);

// The status one file gives for `key`. A missing file is Unknown silently; an unreadable one
// is Unknown with a warning; a read error ends the scan with what was found so far. A line
// that cannot be decoded is skipped alone, so it never hides a later @revoked line.
[[nodiscard]] HostKeyStatus lookup_file(const std::filesystem::path& path, const LookupName& name,
                                        const PublicKey& key);
[[nodiscard]] boost::asio::awaitable<HostKeyStatus> lookup(std::filesystem::path path,
                                                           LookupName name, PublicKey key);

// Whether the revoked-keys file lists `key`. A missing file revokes nothing. A file that
// exists but cannot be read (or is a binary revocation list we do not decode) revokes every
// key, so that a revocation is never lost to an I/O problem.
[[nodiscard]] bool is_revoked_file(const std::filesystem::path& path, const PublicKey& key);
[[nodiscard]] boost::asio::awaitable<bool> is_revoked(std::filesystem::path path, PublicKey key);

// "|1|salt|hash" over `plain` (the name or "[name]:port") with the given salt.
[[nodiscard]] std::string hashed_host_field(std::string_view plain,
                                            std::span<const std::uint8_t> salt);

// Appends "host-field key-type base64\n" to the first user known_hosts file, creating it and
// its directory when needed, hashed when `options.hash_known_hosts`. A failure (or the lack of
// a user file) is returned as the warning text to log; the asynchronous form logs it and never
// fails. Concurrent appends to one file each land whole.
[[nodiscard]] std::expected<void, std::string> append_entry_blocking(const HostOptions& options,
                                                                     std::string_view host,
                                                                     std::uint16_t port,
                                                                     const PublicKey& key);
[[nodiscard]] boost::asio::awaitable<void> append_entry(HostOptions options, std::string host,
                                                        std::uint16_t port, PublicKey key);

}  // namespace known_hosts

// What the known_hosts files of `options` say about `key` for (host, port): the revoked-keys
// file first, then every user and global file concurrently. Never fails.
[[nodiscard]] boost::asio::awaitable<HostKeyStatus> host_key_status(HostOptions options,
                                                                    std::string host,
                                                                    std::uint16_t port,
                                                                    PublicKey key);

}  // namespace tolvarin::conn::ssh::config
