// The errors of authenticating a hop and of the questions asked of the user on the way
// (conn/ssh/auth/driver.hpp, conn/ssh/auth/prompt.hpp): the reason and its detail text. The
// command boundary turns one into a CommandError with to_command_error
// (conn/ssh/route/command/auth_command_error.hpp); code() and to_string() are the code and display
// text of that command error, its kind's fixed part followed by the detail.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "registry/soft_map_error.hpp"

namespace tolvarin::conn::ssh::auth {

class AuthError {
  public:
    enum class Kind : std::uint8_t {
        // The server refused the credentials, no offered method was left, or the user's answer
        // did not fit the question. Answers authentication.
        Rejected,
        // A request got no answer within the step limit. auth-timeout.
        Timeout,
        // The user cancelled a question, or its reply slot closed without an answer. cancelled.
        Cancelled,
        // The private key text could not be decoded. key-decode.
        KeyDecode,
        // The certificate could not be attached to the key. key-load.
        KeyLoad,
        // The waiting questions refused the id: another one waits under it (nothing was sent),
        // or none waits for a reply. The soft map's own answer (already-exists, not-found).
        Waiters,
        // libssh failed a request, the page was gone or the waiting side was closing: the
        // detail names the step. internal-error.
        Internal,
    };

    [[nodiscard]] static AuthError make(Kind kind, std::string detail);
    [[nodiscard]] static AuthError cancelled();
    [[nodiscard]] static AuthError waiters(registry::SoftMapError error);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] const std::optional<registry::SoftMapError>& waiters_error() const {
        return waiters_;
    }

    // The code and display text of the command error this becomes.
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const AuthError&, const AuthError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const AuthError& error) {
        return out << error.to_string();
    }

  private:
    AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::optional<registry::SoftMapError> waiters_;
};

}  // namespace tolvarin::conn::ssh::auth

template <>
struct fmt::formatter<tolvarin::conn::ssh::auth::AuthError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::conn::ssh::auth::AuthError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
