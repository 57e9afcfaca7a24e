#include "tessel/pdu/frame_ack.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu {

namespace {
constexpr std::string_view DECODE =
    "<tessel_pdu::rdp::frame_acknowledge::FrameAcknowledgePdu as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view ENCODE =
    "<tessel_pdu::rdp::frame_acknowledge::FrameAcknowledgePdu as "
    "tessel_core::encode::Encode>::encode";
}  // namespace

std::expected<FrameAcknowledgePdu, core::DecodeError> FrameAcknowledgePdu::decode(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(auto id, src.try_read_u32(DECODE));
    return FrameAcknowledgePdu{id};
}

std::expected<void, core::EncodeError> FrameAcknowledgePdu::encode(core::WriteCursor& dst) const {
    return dst.try_write_u32(ENCODE, frame_id);
}

}  // namespace tessel::pdu
