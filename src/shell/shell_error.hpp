// The errors of the shell's windows (geometry, handles, frame, shape) and of building a window
// at run time. The display text is the shell's own: the caller quotes it in its own error, so
// its words are kept exactly as the implementation chose them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvarin::shell {

class ShellError {
  public:
    enum class Kind : std::uint8_t {
        // The window was closed and its native parts are destroyed: the caller drops it.
        WindowGone,
        // The window exists but has no native window yet: the caller asks again once it has
        // been shown.
        NotRealised,
        // The configuration of a window to build was refused (a bad key, a label in use, no
        // main window to share a web context with): the caller fixes the configuration.
        Refused,
        // The window system failed the step (no display, no handle, a shape it could not
        // build); the text names the step.
        Failed,
    };

    [[nodiscard]] static ShellError window_gone() {
        return {Kind::WindowGone, "the window is gone"};
    }
    [[nodiscard]] static ShellError not_realised() {
        return {Kind::NotRealised, "the window is not realised"};
    }
    [[nodiscard]] static ShellError refused(std::string text) {
        return {Kind::Refused, std::move(text)};
    }
    [[nodiscard]] static ShellError failed(std::string text) {
        return {Kind::Failed, std::move(text)};
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& to_string() const { return text_; }

    friend bool operator==(const ShellError&, const ShellError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ShellError& error) {
        return out << error.text_;
    }

  private:
    ShellError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace tolvarin::shell

template <>
struct fmt::formatter<tolvarin::shell::ShellError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::shell::ShellError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
