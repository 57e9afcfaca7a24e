#include "tessel/pdu/input/mouse.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::input {

namespace {
constexpr std::string_view MOUSE_ENCODE =
    "<tessel_pdu::input::mouse::MousePdu as tessel_core::encode::Encode>::encode";
constexpr std::string_view MOUSE_DECODE =
    "<tessel_pdu::input::mouse::MousePdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view MOUSEX_ENCODE =
    "<tessel_pdu::input::mouse_x::MouseXPdu as tessel_core::encode::Encode>::encode";
constexpr std::string_view MOUSEX_DECODE =
    "<tessel_pdu::input::mouse_x::MouseXPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view MOUSEREL_ENCODE =
    "<tessel_pdu::input::mouse_rel::MouseRelPdu as tessel_core::encode::Encode>::encode";
constexpr std::string_view MOUSEREL_DECODE =
    "<tessel_pdu::input::mouse_rel::MouseRelPdu as tessel_core::decode::Decode<'_>>::decode";
}  // namespace

std::expected<void, EncodeError> MousePdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(MOUSE_ENCODE, MOUSE_BODY_SIZE));
    const auto units = static_cast<std::uint16_t>(number_of_wheel_rotation_units);
    std::uint16_t wire = static_cast<std::uint16_t>(flags | (units & PTRFLAGS_WHEEL_ROTATION_MASK));
    if (number_of_wheel_rotation_units < 0) wire |= PTRFLAGS_WHEEL_NEGATIVE;
    dst.write_u16(wire);
    dst.write_u16(x_position);
    dst.write_u16(y_position);
    return {};
}

std::expected<MousePdu, DecodeError> MousePdu::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(MOUSE_DECODE, MOUSE_BODY_SIZE));
    MousePdu m;
    const std::uint16_t wire = src.read_u16();
    m.x_position = src.read_u16();
    m.y_position = src.read_u16();
    if ((wire & (PTRFLAGS_WHEEL | PTRFLAGS_HWHEEL)) != 0) {
        const int low = wire & PTRFLAGS_WHEEL_ROTATION_MASK;
        m.number_of_wheel_rotation_units =
            static_cast<std::int16_t>((wire & PTRFLAGS_WHEEL_NEGATIVE) ? low - 0x100 : low);
        m.flags = static_cast<std::uint16_t>(
            wire & ~(PTRFLAGS_WHEEL_NEGATIVE | PTRFLAGS_WHEEL_ROTATION_MASK));
    } else {
        m.flags = wire;
    }
    return m;
}

std::expected<void, EncodeError> MouseXPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(MOUSEX_ENCODE, MOUSE_BODY_SIZE));
    dst.write_u16(flags);
    dst.write_u16(x_position);
    dst.write_u16(y_position);
    return {};
}

std::expected<MouseXPdu, DecodeError> MouseXPdu::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(MOUSEX_DECODE, MOUSE_BODY_SIZE));
    MouseXPdu m;
    m.flags = src.read_u16();
    m.x_position = src.read_u16();
    m.y_position = src.read_u16();
    return m;
}

std::expected<void, EncodeError> MouseRelPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(MOUSEREL_ENCODE, MOUSE_BODY_SIZE));
    dst.write_u16(flags);
    dst.write_i16(x_delta);
    dst.write_i16(y_delta);
    return {};
}

std::expected<MouseRelPdu, DecodeError> MouseRelPdu::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(MOUSEREL_DECODE, MOUSE_BODY_SIZE));
    MouseRelPdu m;
    m.flags = src.read_u16();
    m.x_delta = src.read_i16();
    m.y_delta = src.read_i16();
    return m;
}

}  // namespace tessel::pdu::input
