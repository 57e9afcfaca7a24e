// Frame Acknowledge: the share-data body with which the client confirms a frame-end marker.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

struct FrameAcknowledgePdu {
    std::uint32_t frame_id = 0;

    [[nodiscard]] static std::expected<FrameAcknowledgePdu, core::DecodeError> decode(
        core::ReadCursor& src);
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static constexpr std::size_t size() noexcept { return 4; }
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "Frame Acknowledge PDU";
    }
    bool operator==(const FrameAcknowledgePdu&) const = default;
};

}  // namespace tessel::pdu
