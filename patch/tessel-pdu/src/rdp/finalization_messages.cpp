// Finalization Share Data PDU bodies.
#include "tessel/pdu/rdp/finalization_messages.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::rdp {

namespace {
constexpr std::uint16_t SYNCMSGTYPE_SYNC = 1;
}

std::expected<void, core::EncodeError> SynchronizePdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(name(), size()));
    dst.write_u16(SYNCMSGTYPE_SYNC);
    dst.write_u16(target_user_id);
    return {};
}

std::expected<SynchronizePdu, core::DecodeError> SynchronizePdu::decode(core::ReadCursor& src) {
    constexpr std::string_view ctx = "SynchronizePdu";
    TESSEL_TRY(src.ensure(ctx, 4));
    if (src.peek_u16() != SYNCMSGTYPE_SYNC)
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "messageType", "invalid message type"));
    src.advance(2);
    return SynchronizePdu{src.read_u16()};
}

std::expected<void, core::EncodeError> ControlPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(name(), size()));
    dst.write_u16(static_cast<std::uint16_t>(action));
    dst.write_u16(grant_id);
    dst.write_u32(control_id);
    return {};
}

std::expected<ControlPdu, core::DecodeError> ControlPdu::decode(core::ReadCursor& src) {
    constexpr std::string_view ctx = "ControlPdu";
    TESSEL_TRY(src.ensure(ctx, 8));
    const std::uint16_t action = src.peek_u16();
    if (action < 1 || action > 4)
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "action", "invalid control action"));
    src.advance(2);
    ControlPdu p;
    p.action = static_cast<ControlAction>(action);
    p.grant_id = src.read_u16();
    p.control_id = src.read_u32();
    return p;
}

std::expected<void, core::EncodeError> FontPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(name(), size()));
    dst.write_u16(number);
    dst.write_u16(total_number);
    dst.write_u16(flags);
    dst.write_u16(entry_size);
    return {};
}

std::expected<FontPdu, core::DecodeError> FontPdu::decode(core::ReadCursor& src) {
    constexpr std::string_view ctx = "FontPdu";
    TESSEL_TRY(src.ensure(ctx, 8));
    FontPdu p;
    p.number = src.read_u16();
    p.total_number = src.read_u16();
    p.flags = src.read_u16();
    p.entry_size = src.read_u16();
    if ((p.flags & ~(FIRST | LAST)) != 0) {
        src.rewind(8);
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "listFlags", "invalid sequence flags"));
    }
    return p;
}

std::expected<void, core::EncodeError> ServerSetErrorInfoPdu::encode(core::WriteCursor& dst) const {
    return dst.try_write_u32(name(), error_info);
}

std::expected<ServerSetErrorInfoPdu, core::DecodeError> ServerSetErrorInfoPdu::decode(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t v, src.try_read_u32("ServerSetErrorInfoPdu"));
    return ServerSetErrorInfoPdu{v};
}

std::expected<void, core::EncodeError> SaveSessionInfoPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(name(), size()));
    dst.write_u32(info_type);
    dst.write_slice(data);
    return {};
}

std::expected<SaveSessionInfoPdu, core::DecodeError> SaveSessionInfoPdu::decode(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t type, src.try_read_u32("SaveSessionInfoPdu"));
    const core::Bytes rest = src.read_remaining();
    return SaveSessionInfoPdu{type, {rest.begin(), rest.end()}};
}

}  // namespace tessel::pdu::rdp
