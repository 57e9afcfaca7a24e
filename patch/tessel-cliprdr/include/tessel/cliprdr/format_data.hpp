// Format data request and response bodies (CLIPRDR_FORMAT_DATA_REQUEST / _RESPONSE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "tessel/cliprdr/format_list.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

struct FormatDataRequest {
    ClipboardFormatId format_id = 0;

    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<FormatDataRequest, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const FormatDataRequest&) const = default;
};

struct FormatDataResponse {
    std::vector<std::uint8_t> data;  // owned
    bool is_error = false;           // CB_RESPONSE_FAIL

    [[nodiscard]] static FormatDataResponse new_error() { return {{}, true}; }

    [[nodiscard]] std::size_t size() const noexcept { return data.size(); }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Reads data_len bytes (NotEnoughBytes when fewer remain).
    [[nodiscard]] static std::expected<FormatDataResponse, core::DecodeError> decode(
        core::ReadCursor& src, std::uint32_t data_len, bool is_error);
    bool operator==(const FormatDataResponse&) const = default;
};

}  // namespace tessel::cliprdr
