// Private: the user data header shared by client and server GCC blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::gcc::detail {

struct Block {
    std::uint16_t type;
    core::ReadCursor body;  // the block after its header
};

// Reads one header and splits off the block. A length below 4 or beyond the bytes left is
// InvalidField "length" in `ctx`.
inline std::expected<Block, core::DecodeError> read_block(core::ReadCursor& src,
                                                          std::string_view ctx) {
    TESSEL_TRY(src.ensure(ctx, 4));
    const std::uint16_t type = src.read_u16();
    const std::uint16_t len = src.read_u16();
    if (len < 4 || static_cast<std::size_t>(len - 4) > src.len()) {
        src.rewind(4);
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "length", "invalid block length"));
    }
    return Block{type, src.split(len - 4u)};
}

// Writes a header for a block of `size` bytes (header included); the caller has ensured the
// room for the whole block.
inline void write_header(core::WriteCursor& dst, std::uint16_t type, std::size_t size) {
    dst.write_u16(type);
    dst.write_u16(static_cast<std::uint16_t>(size));
}

}  // namespace tessel::pdu::gcc::detail
