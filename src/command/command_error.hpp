// The one error that every command answers to the page: a kind, its detail and, for a failed
// jump hop, the hop's number, label and the code of the error the hop failed with. The code,
// the display text and the JSON form are built here and nowhere else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvarin::command {

class CommandError {
  public:
    // The order is fixed: a kind's position selects its code and display text.
    enum class Kind : std::uint8_t {
        AlreadyExists,        // a registry already holds the identifier; pick another one
        NotFound,             // no such resource (path, session, registry entry)
        OpenFailed,           // a resource exists but could not be opened
        PermissionDenied,     // the user may not do this
        Connect,              // a network connection failed for another reason
        ConnectTimeout,       // the peer did not answer in time
        ConnectRefused,       // the peer refused the connection
        ConnectUnreachable,   // no route to the network or host
        Authentication,       // the peer refused the credentials
        AuthTimeout,          // authentication did not finish in time
        ProxyCommand,         // the proxy command failed to start or ended
        ProxyConnect,         // the proxy could not be reached or refused the tunnel
        ProxyJumpHopFailed,   // one hop of a jump route failed; carries the inner error
        SessionReactivation,  // the server asked to reactivate the session
        Cancelled,            // the user cancelled
        MissingPassword,      // a password is needed and none was given
        KeyLoad,              // a private key could not be read
        KeyDecode,            // a private key could not be decoded
        MissingParameter,     // a required parameter is absent
        InvalidParameter,     // a parameter has a value that cannot be used
        InternalError,        // anything else; the detail names the step and its reason
    };
    static constexpr std::size_t kKindCount = 21;

    // One factory per kind; `detail` follows the kind's fixed text unchanged (even when empty).
    [[nodiscard]] static CommandError already_exists(std::string detail);
    [[nodiscard]] static CommandError not_found(std::string detail);
    [[nodiscard]] static CommandError open_failed(std::string detail);
    [[nodiscard]] static CommandError permission_denied(std::string detail);
    [[nodiscard]] static CommandError connect(std::string detail);
    [[nodiscard]] static CommandError connect_timeout(std::string detail);
    [[nodiscard]] static CommandError connect_refused(std::string detail);
    [[nodiscard]] static CommandError connect_unreachable(std::string detail);
    [[nodiscard]] static CommandError authentication(std::string detail);
    [[nodiscard]] static CommandError auth_timeout(std::string detail);
    [[nodiscard]] static CommandError proxy_command(std::string detail);
    [[nodiscard]] static CommandError proxy_connect(std::string detail);
    [[nodiscard]] static CommandError session_reactivation(std::string detail);
    [[nodiscard]] static CommandError cancelled();
    [[nodiscard]] static CommandError missing_password();
    [[nodiscard]] static CommandError key_load(std::string detail);
    [[nodiscard]] static CommandError key_decode(std::string detail);
    [[nodiscard]] static CommandError missing_parameter(std::string detail);
    [[nodiscard]] static CommandError invalid_parameter(std::string detail);
    [[nodiscard]] static CommandError internal_error(std::string detail);
    // A failed hop of a route: keeps the inner error's display text and code; the inner error
    // stays with the caller. `hop` is numbered as the route builder numbers hops.
    [[nodiscard]] static CommandError proxy_jump_hop_failed(std::uint64_t hop, std::string label,
                                                            const CommandError& inner);
    // Any kind that carries a detail text. For Cancelled and MissingPassword the detail is
    // ignored; for ProxyJumpHopFailed it becomes the message of hop 0 with an empty label and
    // an empty raw code (prefer the factory above).
    [[nodiscard]] static CommandError with_detail(Kind kind, std::string detail);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The kind's code, e.g. "not-found".
    [[nodiscard]] std::string_view code() const { return code_of(kind_); }
    [[nodiscard]] static std::string_view code_of(Kind kind);
    // The detail text; for a jump hop its inner message; empty for kinds without one.
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // Jump-hop fields (zero / empty for every other kind).
    [[nodiscard]] std::uint64_t hop() const { return hop_; }
    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] const std::string& message() const { return detail_; }
    [[nodiscard]] const std::string& raw_code() const { return raw_code_; }

    // The display text: the kind's fixed part followed by the detail.
    [[nodiscard]] std::string to_string() const;
    // {code, message[, raw_code]} in that order; raw_code only for a jump hop, always there.
    [[nodiscard]] nlohmann::ordered_json to_json() const;

    friend bool operator==(const CommandError&, const CommandError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const CommandError& error);

  private:
    CommandError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::uint64_t hop_ = 0;
    std::string label_;
    std::string raw_code_;
};

}  // namespace tolvarin::command

namespace tolvarin::file {

// The outcome of an I/O step that yields no value, with `context` naming the step: success
// stays success; a failure becomes InternalError "<context>: <the error's description>".
[[nodiscard]] std::expected<void, command::CommandError> context_io_error(std::error_code ec,
                                                                          std::string_view context);

}  // namespace tolvarin::file

// Formats as the display text (also under "{:#}").
template <>
struct fmt::formatter<tolvarin::command::CommandError> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') ++it;
        return it;
    }
    template <class FormatContext>
    auto format(const tolvarin::command::CommandError& error, FormatContext& ctx) const {
        const std::string text = error.to_string();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
