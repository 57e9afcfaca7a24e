#include "tessel/pdu/input/input_event.hpp"

#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::input {

namespace {

constexpr std::string_view EVENT_DECODE =
    "<tessel_pdu::input::InputEvent as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view EVENT_ENCODE =
    "<tessel_pdu::input::InputEvent as tessel_core::encode::Encode>::encode";
constexpr std::string_view PDU_DECODE =
    "<tessel_pdu::input::InputEventPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view PDU_ENCODE =
    "<tessel_pdu::input::InputEventPdu as tessel_core::encode::Encode>::encode";

enum MessageType : std::uint16_t {
    INPUT_EVENT_SYNC = 0x0000,
    INPUT_EVENT_SCANCODE = 0x0004,
    INPUT_EVENT_UNICODE = 0x0005,
    INPUT_EVENT_MOUSE = 0x8001,
    INPUT_EVENT_MOUSEX = 0x8002,
    INPUT_EVENT_MOUSEREL = 0x8004,
};

}  // namespace

std::expected<InputEvent, core::DecodeError> InputEvent::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(EVENT_DECODE, INPUT_EVENT_SIZE));
    const std::uint16_t type = src.peek_slice(6)[4] | (src.peek_slice(6)[5] << 8);
    InputEvent e;
    switch (type) {
        case INPUT_EVENT_SYNC:
        case INPUT_EVENT_SCANCODE:
        case INPUT_EVENT_UNICODE:
        case INPUT_EVENT_MOUSE:
        case INPUT_EVENT_MOUSEX:
        case INPUT_EVENT_MOUSEREL:
            break;
        default:
            return std::unexpected(core::DecodeError::unexpected_message_type(EVENT_DECODE, type));
    }
    e.event_time = src.read_u32();
    src.advance(2);
    switch (type) {
        case INPUT_EVENT_SYNC: {
            src.advance(2);
            e.body = SyncInput{src.read_u32()};
            break;
        }
        case INPUT_EVENT_SCANCODE: {
            ScancodeInput k;
            k.flags = src.read_u16();
            k.key_code = src.read_u16();
            src.advance(2);
            e.body = k;
            break;
        }
        case INPUT_EVENT_UNICODE: {
            UnicodeInput u;
            u.flags = src.read_u16();
            u.unicode_code = src.read_u16();
            src.advance(2);
            e.body = u;
            break;
        }
        case INPUT_EVENT_MOUSE:
            e.body = *MousePdu::decode(src);
            break;
        case INPUT_EVENT_MOUSEX:
            e.body = *MouseXPdu::decode(src);
            break;
        default:
            e.body = *MouseRelPdu::decode(src);
            break;
    }
    return e;
}

std::expected<void, core::EncodeError> InputEvent::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(EVENT_ENCODE, INPUT_EVENT_SIZE));
    dst.write_u32(event_time);
    struct V {
        core::WriteCursor& d;
        std::expected<void, core::EncodeError> operator()(const SyncInput& s) const {
            d.write_u16(INPUT_EVENT_SYNC);
            d.write_u16(0);
            d.write_u32(s.toggle_flags);
            return {};
        }
        std::expected<void, core::EncodeError> operator()(const ScancodeInput& k) const {
            d.write_u16(INPUT_EVENT_SCANCODE);
            d.write_u16(k.flags);
            d.write_u16(k.key_code);
            d.write_u16(0);
            return {};
        }
        std::expected<void, core::EncodeError> operator()(const UnicodeInput& u) const {
            d.write_u16(INPUT_EVENT_UNICODE);
            d.write_u16(u.flags);
            d.write_u16(u.unicode_code);
            d.write_u16(0);
            return {};
        }
        std::expected<void, core::EncodeError> operator()(const MousePdu& m) const {
            d.write_u16(INPUT_EVENT_MOUSE);
            return m.encode(d);
        }
        std::expected<void, core::EncodeError> operator()(const MouseXPdu& m) const {
            d.write_u16(INPUT_EVENT_MOUSEX);
            return m.encode(d);
        }
        std::expected<void, core::EncodeError> operator()(const MouseRelPdu& m) const {
            d.write_u16(INPUT_EVENT_MOUSEREL);
            return m.encode(d);
        }
    };
    return std::visit(V{dst}, body);
}

std::expected<InputEventPdu, core::DecodeError> InputEventPdu::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(PDU_DECODE, 4));
    const std::uint16_t count = src.peek_u16();
    const std::size_t need = 4 + static_cast<std::size_t>(count) * INPUT_EVENT_SIZE;
    TESSEL_TRY(src.ensure(PDU_DECODE, need));
    src.advance(4);
    InputEventPdu pdu;
    pdu.events.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto e, InputEvent::decode(src));
        pdu.events.push_back(std::move(e));
    }
    return pdu;
}

std::expected<void, core::EncodeError> InputEventPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(auto count,
                      core::cast_length<std::uint16_t>(PDU_ENCODE, "numEvents", events.size()));
    TESSEL_TRY(dst.ensure(PDU_ENCODE, size()));
    dst.write_u16(count);
    dst.write_u16(0);
    for (const auto& e : events) TESSEL_TRY(e.encode(dst));
    return {};
}

}  // namespace tessel::pdu::input
