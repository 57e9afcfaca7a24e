// The body of the lock and unlock PDUs (CLIPRDR_LOCK_CLIPDATA / CLIPRDR_UNLOCK_CLIPDATA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

struct LockDataId {
    std::uint32_t clip_data_id = 0;

    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<LockDataId, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const LockDataId&) const = default;
};

}  // namespace tessel::cliprdr
