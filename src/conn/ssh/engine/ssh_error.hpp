// The errors of the engine's session and channel operations (conn/ssh/engine/session.hpp): what
// failed, and libssh's text where libssh gave one. The engine stands below the command layer;
// whoever answers a command turns the display text into its own error.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvarin::conn::ssh {

class SshError {
  public:
    enum class Kind : std::uint8_t {
        // The session ended (peer gone, keepalive time-out, disconnected) before the step ran.
        SessionEnded,
        // A disconnect found the session already ended.
        SessionAlreadyEnded,
        // The channel was closed, or its session ended, before the step ran.
        ChannelClosed,
        // The connection actor stopped: the step never ran.
        ActorStopped,
        // libssh refused or failed the step; the detail is its text.
        Library,
        // The socket pair for a channel's records could not be made; the detail is errno's text.
        RecordSocket,
    };

    [[nodiscard]] static SshError make(Kind kind) { return SshError(kind, {}); }
    [[nodiscard]] static SshError library(std::string text) {
        return SshError(Kind::Library, std::move(text));
    }
    [[nodiscard]] static SshError record_socket(int errno_value);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // "session ended", "session already ended", "channel closed", "connection actor stopped",
    // libssh's text, "record socket pair: <errno text>".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SshError&, const SshError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const SshError& error) {
        return out << error.to_string();
    }

  private:
    SshError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace tolvarin::conn::ssh

template <>
struct fmt::formatter<tolvarin::conn::ssh::SshError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::conn::ssh::SshError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
