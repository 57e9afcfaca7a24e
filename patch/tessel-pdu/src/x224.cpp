// X.224 frame reading shared by every payload type.
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu::x224 {

std::expected<Frame, core::DecodeError> read_frame(core::ReadCursor& src) {
    const std::size_t start = src.pos();
    TESSEL_TRY_ASSIGN(auto tpkt, tpkt::TpktHeader::read(src));
    if (tpkt.packet_length < tpkt::TpktHeader::SIZE) {
        src.rewind(src.pos() - start);
        return std::unexpected(core::DecodeError::invalid_field(
            DECODE_CTX, "packet length", "fixed part bigger than total header size"));
    }
    const std::size_t body = tpkt.packet_length - tpkt::TpktHeader::SIZE;
    if (src.len() < body) {
        const std::size_t have = src.len();
        src.rewind(src.pos() - start);
        return std::unexpected(core::DecodeError::not_enough_bytes(DECODE_CTX, have, body));
    }
    return Frame{tpkt, src.split(body)};
}

}  // namespace tessel::pdu::x224
