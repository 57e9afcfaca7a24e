// TPKT header: the 4-byte frame header of every slow-path frame (version 3, reserved 0,
// total frame length big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::tpkt {

struct TpktHeader {
    static constexpr std::size_t SIZE = 4;
    static constexpr std::uint8_t VERSION = 3;

    // Length of the whole frame, this header included.
    std::uint16_t packet_length = 0;

    // Fewer than 4 bytes: NotEnoughBytes ("tessel_pdu::tpkt::TpktHeader::read"); a version
    // other than 3: UnsupportedVersion (context "TPKT version"). The length is not checked
    // against the bytes given here: the X.224 frame decoder does that.
    [[nodiscard]] static std::expected<TpktHeader, core::DecodeError> read(core::ReadCursor& src);
    // NotEnoughBytes ("tessel_pdu::tpkt::TpktHeader::write") when fewer than 4 bytes remain.
    [[nodiscard]] std::expected<void, core::EncodeError> write(core::WriteCursor& dst) const;
};

}  // namespace tessel::pdu::tpkt
