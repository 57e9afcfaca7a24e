// The header that starts every chunk of a static virtual channel message: the length of the
// whole message (before chunking) and the chunk's flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::svc {

inline constexpr std::uint32_t CHANNEL_FLAG_FIRST = 0x00000001;
inline constexpr std::uint32_t CHANNEL_FLAG_LAST = 0x00000002;
inline constexpr std::uint32_t CHANNEL_FLAG_SHOW_PROTOCOL = 0x00000010;
inline constexpr std::uint32_t CHANNEL_FLAG_SUSPEND = 0x00000020;
inline constexpr std::uint32_t CHANNEL_FLAG_RESUME = 0x00000040;
inline constexpr std::uint32_t CHANNEL_FLAG_SHADOW_PERSISTENT = 0x00000080;
inline constexpr std::uint32_t CHANNEL_PACKET_COMPRESSED = 0x00200000;
inline constexpr std::uint32_t CHANNEL_PACKET_AT_FRONT = 0x00400000;
inline constexpr std::uint32_t CHANNEL_PACKET_FLUSHED = 0x00800000;

// Default chunk size: the payload of one chunk, header excluded, unless the server's virtual
// channel capability names another.
inline constexpr std::size_t CHANNEL_CHUNK_LENGTH = 1600;

struct ChannelPduHeader {
    static constexpr std::size_t SIZE = 8;

    std::uint32_t length = 0;  // the whole message's length
    std::uint32_t flags = 0;   // CHANNEL_FLAG_* and CHANNEL_PACKET_*

    [[nodiscard]] static std::expected<ChannelPduHeader, core::DecodeError> decode(
        core::ReadCursor& src);
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static constexpr std::size_t size() noexcept { return SIZE; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "ChannelPduHeader"; }
    bool operator==(const ChannelPduHeader&) const = default;
};

}  // namespace tessel::svc
