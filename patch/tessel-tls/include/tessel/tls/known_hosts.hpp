// Server keys pinned on first use: one line per server, "host:port SHA256:<base64>", where the
// digest is over the certificate's DER SubjectPublicKeyInfo. Writes replace the file
// atomically (a temporary file in the same folder, flushed, then renamed over it).
//
// Threads: each call reads the file afresh; distinct calls may run on distinct threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::tls {

// "SHA256:" and the standard base64 of the digest, without padding removed.
[[nodiscard]] std::string key_fingerprint(std::span<const std::uint8_t> spki_der);

// The name of a server in the file: "host:port", an IPv6 host in brackets.
[[nodiscard]] std::string known_host_name(std::string_view host, std::uint16_t port);

class KnownHosts {
  public:
    explicit KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

    [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }
    // The pinned fingerprint of `name`, or none. A missing file holds nothing; an unreadable
    // one is an error text.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup(
        std::string_view name) const;
    // Adds (or replaces) `name`'s line, keeping the others in order.
    [[nodiscard]] std::expected<void, std::string> pin(std::string_view name,
                                                       std::string_view fingerprint) const;

  private:
    std::filesystem::path file_;
};

}  // namespace tessel::tls
