// GraphicsError: why screen data from the server could not be turned into pixels, for the
// fast-path decoder and the graphics pipeline alike. The failed step is the context text; where
// a protocol or codec library failed inside it, that error is the source. The session answers
// every kind as internal-error with message() as the detail.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tolvarin::rdp {

class GraphicsError {
  public:
    enum class Kind : std::uint8_t {
        // A PDU or RemoteFX block did not decode; the server sent bytes we cannot read.
        Parse,
        // A reply we build (a Frame Acknowledge) did not encode.
        Encode,
        // A codec (planar, RLE, RLGR, progressive) refused its data or produced a wrong size.
        Codec,
        // RemoteFX blocks came in an order the format does not allow.
        Sequence,
        // Valid data in a form this client does not decode (a pixel depth, a palette).
        Unsupported,
        // A size beyond what one frame may hold.
        Limit,
        // The data refers to state the session does not have (a surface's size).
        State,
    };

    [[nodiscard]] static GraphicsError make(Kind kind, std::string context) {
        return GraphicsError(kind, std::move(context), std::nullopt);
    }
    // `context` names the step; `source` is the library's error inside it.
    [[nodiscard]] static GraphicsError caused(Kind kind, std::string context,
                                              core::ErrorSource source) {
        return GraphicsError(kind, std::move(context), std::move(source));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& context() const { return context_; }
    [[nodiscard]] const std::optional<core::ErrorSource>& source() const { return source_; }

    // "<context>[: <source>]", the detail of the internal-error it becomes.
    [[nodiscard]] std::string message() const {
        return source_ ? context_ + ": " + source_->to_string() : context_;
    }
    // The display text, as the internal-error shows it: "Unknown error: <message>".
    [[nodiscard]] std::string to_string() const {
        return std::string(core::kInternalErrorPrefix) + message();
    }

    friend bool operator==(const GraphicsError&, const GraphicsError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const GraphicsError& error) {
        return out << error.to_string();
    }

  private:
    GraphicsError(Kind kind, std::string context, std::optional<core::ErrorSource> source)
        : kind_(kind), context_(std::move(context)), source_(std::move(source)) {}

    Kind kind_;
    std::string context_;
    std::optional<core::ErrorSource> source_;
};

}  // namespace tolvarin::rdp
