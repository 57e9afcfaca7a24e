// The client temporary directory PDU body (CLIPRDR_TEMP_DIRECTORY): a 520-byte field holding
// the directory as UTF-16 with its NUL, zero-padded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

inline constexpr std::size_t TEMPORARY_DIRECTORY_SIZE = 520;

struct ClientTemporaryDirectory {
    std::array<std::uint8_t, TEMPORARY_DIRECTORY_SIZE> path_bytes{};

    // A path that with its NUL does not fit the field fails with the string encoder's
    // NotEnoughBytes ("Encode string (UTF-16)").
    [[nodiscard]] static std::expected<ClientTemporaryDirectory, core::EncodeError> from_path(
        std::string_view path);
    // The path up to its first NUL unit.
    [[nodiscard]] std::string path() const;

    [[nodiscard]] std::size_t size() const noexcept { return TEMPORARY_DIRECTORY_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ClientTemporaryDirectory, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ClientTemporaryDirectory&) const = default;
};

}  // namespace tessel::cliprdr
