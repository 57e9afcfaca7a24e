// Input, pointer, large pointer and sound capability sets.
#include "tessel/pdu/rdp/capability_sets.hpp"

#include "tessel/core/try.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu::rdp {

std::size_t InputCapability::body_size() const noexcept {
    return 84;
}
std::expected<void, core::EncodeError> InputCapability::encode_body(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(input_flags);
    dst.write_u16(0);
    dst.write_u32(keyboard_layout);
    dst.write_u32(static_cast<std::uint32_t>(keyboard_type));
    dst.write_u32(keyboard_subtype);
    dst.write_u32(keyboard_function_key);
    utils::write_fixed_utf16(dst, ime_file_name, 64);
    return {};
}
std::expected<InputCapability, core::DecodeError> InputCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 84));
    InputCapability c;
    c.input_flags = src.read_u16();
    src.advance(2);
    c.keyboard_layout = src.read_u32();
    c.keyboard_type = static_cast<gcc::KeyboardType>(src.read_u32());
    c.keyboard_subtype = src.read_u32();
    c.keyboard_function_key = src.read_u32();
    c.ime_file_name = utils::read_fixed_utf16(src, 64);
    return c;
}

std::size_t PointerCapability::body_size() const noexcept {
    return 6;
}
std::expected<void, core::EncodeError> PointerCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(1);  // colorPointerFlag
    dst.write_u16(color_pointer_cache_size);
    dst.write_u16(pointer_cache_size);
    return {};
}
std::expected<PointerCapability, core::DecodeError> PointerCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 4));
    PointerCapability c;
    src.advance(2);
    c.color_pointer_cache_size = src.read_u16();
    // Older peers stop before the pointer cache size.
    if (src.len() >= 2) c.pointer_cache_size = src.read_u16();
    return c;
}

std::size_t LargePointerCapability::body_size() const noexcept {
    return 2;
}
std::expected<void, core::EncodeError> LargePointerCapability::encode_body(
    core::WriteCursor& dst) const {
    return dst.try_write_u16(NAME, flags);
}
std::expected<LargePointerCapability, core::DecodeError> LargePointerCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t f, src.try_read_u16(NAME));
    return LargePointerCapability{f};
}

std::size_t SoundCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> SoundCapability::encode_body(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(flags);
    dst.write_u16(0);
    return {};
}
std::expected<SoundCapability, core::DecodeError> SoundCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t f, src.try_read_u16(NAME));
    return SoundCapability{f};
}

}  // namespace tessel::pdu::rdp
