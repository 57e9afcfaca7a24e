// Rectangles shared by several message families.
#include "tessel/pdu/geometry.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::geometry {

std::expected<void, core::EncodeError> InclusiveRectangle::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(
        "<tessel_pdu::geometry::InclusiveRectangle as tessel_core::encode::Encode>::encode",
        FIXED_SIZE));
    dst.write_u16(left);
    dst.write_u16(top);
    dst.write_u16(right);
    dst.write_u16(bottom);
    return {};
}

std::expected<InclusiveRectangle, core::DecodeError> InclusiveRectangle::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(
        "<tessel_pdu::geometry::InclusiveRectangle as tessel_core::decode::Decode<'_>>::decode",
        FIXED_SIZE));
    InclusiveRectangle r;
    r.left = src.read_u16();
    r.top = src.read_u16();
    r.right = src.read_u16();
    r.bottom = src.read_u16();
    return r;
}

}  // namespace tessel::pdu::geometry
