// The errors of starting a forwarding (conn/ssh/forward/forwarding.hpp): a listener of ours that
// could not be made, or a server that did not listen. The command boundary turns one into a
// CommandError with to_command_error.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "command/command_error.hpp"

namespace tolvarin::conn::ssh::forward {

class ForwardError {
  public:
    enum class Kind : std::uint8_t {
        // The bind address did not resolve, the listener could not be bound or handed to the
        // connection, or the server refused to listen or did not answer in time: the detail
        // names the step ("bind {}:{}: ...", "listen {}:{}: ..."). Answers open-failed.
        OpenFailed,
        // The connection had already let go of its session. internal-error.
        SessionMissing,
    };

    [[nodiscard]] static ForwardError open_failed(std::string detail) {
        return ForwardError(Kind::OpenFailed, std::move(detail));
    }
    [[nodiscard]] static ForwardError session_missing() {
        return ForwardError(Kind::SessionMissing, {});
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }

    // The code and display text of the command error this becomes.
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ForwardError&, const ForwardError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ForwardError& error) {
        return out << error.to_string();
    }

  private:
    ForwardError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

[[nodiscard]] command::CommandError to_command_error(const ForwardError& error);

}  // namespace tolvarin::conn::ssh::forward

template <>
struct fmt::formatter<tolvarin::conn::ssh::forward::ForwardError>
    : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::conn::ssh::forward::ForwardError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
