// Session capability sets: virtual channel, control, window activation, share, font, desktop
// composition, multifragment update, surface commands, frame acknowledge, remote programs and
// window list.
#include "tessel/pdu/rdp/capability_sets.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::rdp {

std::size_t VirtualChannelCapability::body_size() const noexcept {
    return chunk_size ? 8 : 4;
}
std::expected<void, core::EncodeError> VirtualChannelCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u32(flags);
    if (chunk_size) dst.write_u32(*chunk_size);
    return {};
}
std::expected<VirtualChannelCapability, core::DecodeError> VirtualChannelCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 4));
    VirtualChannelCapability c;
    c.flags = src.read_u32();
    if (src.len() >= 4) c.chunk_size = src.read_u32();
    return c;
}

std::size_t ControlCapability::body_size() const noexcept {
    return 8;
}
std::expected<void, core::EncodeError> ControlCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    for (std::uint16_t v : {control_flags, remote_detach_flag, control_interest, detach_interest})
        dst.write_u16(v);
    return {};
}
std::expected<ControlCapability, core::DecodeError> ControlCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 8));
    ControlCapability c;
    c.control_flags = src.read_u16();
    c.remote_detach_flag = src.read_u16();
    c.control_interest = src.read_u16();
    c.detach_interest = src.read_u16();
    return c;
}

std::size_t WindowActivationCapability::body_size() const noexcept {
    return 8;
}
std::expected<void, core::EncodeError> WindowActivationCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    for (std::uint16_t v :
         {help_key_flag, help_key_index_flag, help_extended_key_flag, window_manager_key_flag})
        dst.write_u16(v);
    return {};
}
std::expected<WindowActivationCapability, core::DecodeError>
WindowActivationCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 8));
    WindowActivationCapability c;
    c.help_key_flag = src.read_u16();
    c.help_key_index_flag = src.read_u16();
    c.help_extended_key_flag = src.read_u16();
    c.window_manager_key_flag = src.read_u16();
    return c;
}

std::size_t ShareCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> ShareCapability::encode_body(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(node_id);
    dst.write_u16(0);
    return {};
}
std::expected<ShareCapability, core::DecodeError> ShareCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t id, src.try_read_u16(NAME));
    return ShareCapability{id};
}

std::size_t FontCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> FontCapability::encode_body(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(flags);
    dst.write_u16(0);
    return {};
}
std::expected<FontCapability, core::DecodeError> FontCapability::decode_body(
    core::ReadCursor& src) {
    // Some servers send the set with an empty body: keep the default then.
    FontCapability c;
    if (src.len() >= 2) c.flags = src.read_u16();
    return c;
}

std::size_t DesktopCompositionCapability::body_size() const noexcept {
    return 2;
}
std::expected<void, core::EncodeError> DesktopCompositionCapability::encode_body(
    core::WriteCursor& dst) const {
    return dst.try_write_u16(NAME, support_level);
}
std::expected<DesktopCompositionCapability, core::DecodeError>
DesktopCompositionCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t v, src.try_read_u16(NAME));
    return DesktopCompositionCapability{v};
}

std::size_t MultifragmentUpdateCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> MultifragmentUpdateCapability::encode_body(
    core::WriteCursor& dst) const {
    return dst.try_write_u32(NAME, max_request_size);
}
std::expected<MultifragmentUpdateCapability, core::DecodeError>
MultifragmentUpdateCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t v, src.try_read_u32(NAME));
    return MultifragmentUpdateCapability{v};
}

std::size_t SurfaceCommandsCapability::body_size() const noexcept {
    return 8;
}
std::expected<void, core::EncodeError> SurfaceCommandsCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u32(cmd_flags);
    dst.write_u32(0);  // reserved
    return {};
}
std::expected<SurfaceCommandsCapability, core::DecodeError> SurfaceCommandsCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t v, src.try_read_u32(NAME));
    return SurfaceCommandsCapability{v};
}

std::size_t FrameAcknowledgeCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> FrameAcknowledgeCapability::encode_body(
    core::WriteCursor& dst) const {
    return dst.try_write_u32(NAME, max_unacknowledged_frame_count);
}
std::expected<FrameAcknowledgeCapability, core::DecodeError>
FrameAcknowledgeCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t v, src.try_read_u32(NAME));
    return FrameAcknowledgeCapability{v};
}

std::size_t RemoteProgramsCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> RemoteProgramsCapability::encode_body(
    core::WriteCursor& dst) const {
    return dst.try_write_u32(NAME, support_level);
}
std::expected<RemoteProgramsCapability, core::DecodeError> RemoteProgramsCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t v, src.try_read_u32(NAME));
    return RemoteProgramsCapability{v};
}

std::size_t WindowListCapability::body_size() const noexcept {
    return 7;
}
std::expected<void, core::EncodeError> WindowListCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u32(support_level);
    dst.write_u8(num_icon_caches);
    dst.write_u16(num_icon_cache_entries);
    return {};
}
std::expected<WindowListCapability, core::DecodeError> WindowListCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 7));
    WindowListCapability c;
    c.support_level = src.read_u32();
    c.num_icon_caches = src.read_u8();
    c.num_icon_cache_entries = src.read_u16();
    return c;
}

}  // namespace tessel::pdu::rdp
