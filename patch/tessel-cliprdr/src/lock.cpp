// The lock and unlock PDU body.
#include "tessel/cliprdr/lock.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view DECODE_CTX =
    "<tessel_cliprdr::pdu::lock::LockDataId as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view ENCODE_CTX =
    "<tessel_cliprdr::pdu::lock::LockDataId as tessel_core::encode::Encode>::encode";

}  // namespace

std::expected<void, core::EncodeError> LockDataId::encode(core::WriteCursor& dst) const {
    return dst.try_write_u32(ENCODE_CTX, clip_data_id);
}

std::expected<LockDataId, core::DecodeError> LockDataId::decode(core::ReadCursor& src) {
    auto id = src.try_read_u32(DECODE_CTX);
    if (!id) return std::unexpected(std::move(id).error());
    return LockDataId{*id};
}

}  // namespace tessel::cliprdr
