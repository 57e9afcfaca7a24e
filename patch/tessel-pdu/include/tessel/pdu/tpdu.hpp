// X.224 class 0 TPDU headers: Connection Request, Connection Confirm, Disconnect Request and
// Data, as carried in a TPKT frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu::tpdu {

enum class TpduCode : std::uint8_t {
    ConnectionRequest = 0xE0,
    ConnectionConfirm = 0xD0,
    DisconnectRequest = 0x80,
    Data = 0xF0,
    Error = 0x70,
};

// LI bytes of the fixed part, the LI byte included: Data is LI, code, EOT; the connection
// TPDUs add DST-REF, SRC-REF and the class byte.
[[nodiscard]] constexpr std::size_t fixed_part_size(TpduCode code) noexcept {
    return code == TpduCode::Data ? 3 : 7;
}

struct TpduHeader {
    std::uint8_t li = 0;  // header length without the LI byte itself
    TpduCode code = TpduCode::Data;

    // Bytes of the header after the fixed part (the negotiation data of CR/CC).
    [[nodiscard]] std::size_t variable_part_size() const noexcept {
        const std::size_t total = std::size_t{li} + 1;
        const std::size_t fixed = fixed_part_size(code);
        return total > fixed ? total - fixed : 0;
    }

    // Reads the header of a TPDU of the `expected` kind from a frame of `tpkt` length and
    // leaves the cursor after the fixed part. Errors, in the order checked:
    //  - fewer than 3 bytes: NotEnoughBytes ("tessel_pdu::tpdu::TpduHeader::read");
    //  - LI + 5 > TPKT length: InvalidField "li", "tpdu length greater than tpkt length";
    //  - LI = 255: InvalidField "li", "unsupported X.224 extension (suggested by LI field set
    //    to 255)";
    //  - a connection-kind TPDU with fewer than 5 bytes after its code: NotEnoughBytes (5);
    //  - another code than `expected`: UnexpectedMessageType (the code);
    //  - LI below the fixed part: InvalidField "li", "fixed part bigger than total header size".
    // All but the first have the context "TpduHeader".
    [[nodiscard]] static std::expected<TpduHeader, core::DecodeError> read(
        core::ReadCursor& src, const tpkt::TpktHeader& tpkt, TpduCode expected);

    // Writes LI, the code and the rest of the fixed part (EOT 0x80, or DST-REF 0, SRC-REF 0,
    // class 0). NotEnoughBytes ("tessel_pdu::tpdu::TpduHeader::write") when short.
    [[nodiscard]] std::expected<void, core::EncodeError> write(core::WriteCursor& dst) const;
};

}  // namespace tessel::pdu::tpdu
