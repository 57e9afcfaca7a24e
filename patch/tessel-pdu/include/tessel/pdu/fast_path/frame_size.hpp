// Sizing of received frames: from the first bytes buffered, whether a frame is fast-path or
// TPKT/X.224 and how long it is, so that the transport reads exactly one frame at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

enum class FrameKind { FastPath, X224 };

// The names the session's log records print.
[[nodiscard]] constexpr std::string_view to_string(FrameKind kind) noexcept {
    return kind == FrameKind::FastPath ? "FastPath" : "X224";
}

struct FrameSize {
    FrameKind kind;
    std::size_t length;  // the whole frame, header included
    bool operator==(const FrameSize&) const = default;
};

// Consumes nothing. Returns an empty optional while more bytes are needed (nothing yet; a
// fast-path frame with only its first byte, or with two when the length takes two; an X.224
// frame with fewer than 4 bytes), else the frame's kind and length. Fails when the action
// bits are 1 or 2 (invalid field "fpOutputHeader") or when an X.224 frame's first byte is not
// the TPKT version 3 (unsupported version, context "TPKT version").
[[nodiscard]] std::expected<std::optional<FrameSize>, core::DecodeError> detect_frame_size(
    core::Bytes buffered);

}  // namespace tessel::pdu
