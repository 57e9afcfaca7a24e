// The part of the WHATWG URL Standard that proxy settings need: absolute URLs (no base), the
// scheme, credentials, host (domain, IPv4 in all its legacy forms, IPv6, opaque hosts of
// non-special schemes), port and the default-port rule. Paths, queries and fragments are kept
// as written after the authority, without dot-segment folding.
//
// Left out on purpose: relative references, "file:" URLs, and international domain names (a
// host with non-ASCII characters in a special URL is refused instead of being converted).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::util {

struct UrlError {
    std::string message;
    [[nodiscard]] const std::string& to_string() const { return message; }
};

class Url {
  public:
    // Parses `input` as an absolute URL. Leading and trailing C0 controls and blanks are
    // dropped, tabs and line feeds inside are ignored, as the standard says.
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);

    // The scheme in small letters, without ":".
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    // Percent-encoded as the standard encodes user info; empty when absent.
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    // The serialised host (IPv6 in brackets), or nothing for a URL without host (mailto:x).
    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    // The explicit port; nothing when absent or equal to the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    // True for the standard's special schemes (http, https, ws, wss, ftp).
    [[nodiscard]] bool is_special() const;

    // False when the URL cannot carry credentials (no host, or an empty host).
    [[nodiscard]] bool can_have_credentials() const { return host_ && !host_->empty(); }
    // Set the user name or password with the user-info percent-encoding. False, and nothing
    // changed, when the URL cannot carry credentials.
    bool set_username(std::string_view value);
    bool set_password(std::string_view value);

    // The whole URL as the standard serialises it.
    [[nodiscard]] std::string href() const;

  private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string rest_;  // path, query and fragment as serialised
};

// The default port of a special scheme, or nothing.
[[nodiscard]] std::optional<std::uint16_t> url_default_port(std::string_view scheme);

}  // namespace tolvarin::util
