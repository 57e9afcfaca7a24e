// TPKT frame header.
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu::tpkt {

std::expected<TpktHeader, core::DecodeError> TpktHeader::read(core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_pdu::tpkt::TpktHeader::read", SIZE); !r)
        return std::unexpected(r.error());
    const std::uint8_t version = src.peek_u8();
    if (version != VERSION)
        return std::unexpected(core::DecodeError::unsupported_version("TPKT version", version));
    src.advance(2);  // version, reserved
    return TpktHeader{src.read_u16_be()};
}

std::expected<void, core::EncodeError> TpktHeader::write(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_pdu::tpkt::TpktHeader::write", SIZE); !r) return r;
    dst.write_u8(VERSION);
    dst.write_u8(0);
    dst.write_u16_be(packet_length);
    return {};
}

}  // namespace tessel::pdu::tpkt
