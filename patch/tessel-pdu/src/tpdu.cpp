// X.224 TPDU headers.
#include "tessel/pdu/tpdu.hpp"

namespace tessel::pdu::tpdu {

namespace {
constexpr std::string_view CTX = "TpduHeader";
constexpr std::uint8_t EOT = 0x80;
}  // namespace

std::expected<TpduHeader, core::DecodeError> TpduHeader::read(core::ReadCursor& src,
                                                              const tpkt::TpktHeader& tpkt,
                                                              TpduCode expected) {
    if (auto r = src.ensure("tessel_pdu::tpdu::TpduHeader::read", 3); !r)
        return std::unexpected(r.error());
    const core::Bytes head = src.peek_slice(2);
    const std::uint8_t li = head[0];
    // The low nibble of a CR/CC code byte carries credit; only the high nibble names the kind.
    const std::uint8_t code = head[1] & 0xF0;
    if (std::size_t{li} + 5 > tpkt.packet_length)
        return std::unexpected(
            core::DecodeError::invalid_field(CTX, "li", "tpdu length greater than tpkt length"));
    if (li == 0xFF)
        return std::unexpected(core::DecodeError::invalid_field(
            CTX, "li", "unsupported X.224 extension (suggested by LI field set to 255)"));
    if (code != static_cast<std::uint8_t>(TpduCode::Data) && src.len() - 2 < 5)
        return std::unexpected(core::DecodeError::not_enough_bytes(CTX, src.len() - 2, 5));
    if (code != static_cast<std::uint8_t>(expected))
        return std::unexpected(core::DecodeError::unexpected_message_type(CTX, code));
    const std::size_t fixed = fixed_part_size(expected);
    if (std::size_t{li} + 1 < fixed)
        return std::unexpected(core::DecodeError::invalid_field(
            CTX, "li", "fixed part bigger than total header size"));
    src.advance(fixed);
    return TpduHeader{li, expected};
}

std::expected<void, core::EncodeError> TpduHeader::write(core::WriteCursor& dst) const {
    const std::size_t fixed = fixed_part_size(code);
    if (auto r = dst.ensure("tessel_pdu::tpdu::TpduHeader::write", fixed); !r) return r;
    dst.write_u8(li);
    dst.write_u8(static_cast<std::uint8_t>(code));
    if (code == TpduCode::Data) {
        dst.write_u8(EOT);
    } else {
        dst.write_u16(0);  // DST-REF
        dst.write_u16(0);  // SRC-REF
        dst.write_u8(0);   // class 0
    }
    return {};
}

}  // namespace tessel::pdu::tpdu
