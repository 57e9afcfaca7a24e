// General, bitmap and order capability sets.
#include "tessel/pdu/rdp/capability_sets.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::rdp {

std::size_t GeneralCapability::body_size() const noexcept {
    return 20;
}

std::expected<void, core::EncodeError> GeneralCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(major_platform_type);
    dst.write_u16(minor_platform_type);
    dst.write_u16(CAPABILITY_PROTOCOL_VERSION);
    dst.write_u16(0);  // pad
    dst.write_u16(0);  // generalCompressionTypes
    dst.write_u16(extra_flags);
    dst.write_u16(0);  // updateCapabilityFlag
    dst.write_u16(0);  // remoteUnshareFlag
    dst.write_u16(0);  // generalCompressionLevel
    dst.write_u8(refresh_rect_support ? 1 : 0);
    dst.write_u8(suppress_output_support ? 1 : 0);
    return {};
}

std::expected<GeneralCapability, core::DecodeError> GeneralCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 20));
    GeneralCapability c;
    c.major_platform_type = src.read_u16();
    c.minor_platform_type = src.read_u16();
    c.protocol_version = src.read_u16();
    src.advance(4);  // pad, compression types
    c.extra_flags = src.read_u16();
    src.advance(6);  // update capability, remote unshare, compression level
    c.refresh_rect_support = src.read_u8() != 0;
    c.suppress_output_support = src.read_u8() != 0;
    return c;
}

std::size_t BitmapCapability::body_size() const noexcept {
    return 24;
}

std::expected<void, core::EncodeError> BitmapCapability::encode_body(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(pref_bits_per_pix);
    dst.write_u16(1);  // receive1BitPerPixel
    dst.write_u16(1);  // receive4BitsPerPixel
    dst.write_u16(1);  // receive8BitsPerPixel
    dst.write_u16(desktop_width);
    dst.write_u16(desktop_height);
    dst.write_u16(0);  // pad
    dst.write_u16(desktop_resize_flag ? 1 : 0);
    dst.write_u16(1);  // bitmapCompressionFlag
    dst.write_u8(0);   // highColorFlags
    dst.write_u8(drawing_flags);
    dst.write_u16(1);  // multipleRectangleSupport
    dst.write_u16(0);  // pad
    return {};
}

std::expected<BitmapCapability, core::DecodeError> BitmapCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 24));
    BitmapCapability c;
    c.pref_bits_per_pix = src.read_u16();
    src.advance(6);
    c.desktop_width = src.read_u16();
    c.desktop_height = src.read_u16();
    src.advance(2);
    c.desktop_resize_flag = src.read_u16() != 0;
    src.advance(3);  // compression flag, high colour flags
    c.drawing_flags = src.read_u8();
    src.advance(4);
    return c;
}

std::size_t OrderCapability::body_size() const noexcept {
    return 84;
}

std::expected<void, core::EncodeError> OrderCapability::encode_body(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_zeros(16);  // terminalDescriptor
    dst.write_u32(0);     // pad
    dst.write_u16(1);     // desktopSaveXGranularity
    dst.write_u16(20);    // desktopSaveYGranularity
    dst.write_u16(0);     // pad
    dst.write_u16(1);     // maximumOrderLevel
    dst.write_u16(0);     // numberFonts
    dst.write_u16(order_flags);
    dst.write_array(order_support);
    dst.write_u16(0);  // textFlags
    dst.write_u16(order_support_ex_flags);
    dst.write_u32(0);  // pad
    dst.write_u32(desktop_save_size);
    dst.write_u32(0);  // pad, pad
    dst.write_u16(text_ansi_code_page);
    dst.write_u16(0);  // pad
    return {};
}

std::expected<OrderCapability, core::DecodeError> OrderCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 84));
    OrderCapability c;
    src.advance(16 + 4 + 2 + 2 + 2 + 2 + 2);
    c.order_flags = src.read_u16();
    c.order_support = src.read_array<32>();
    src.advance(2);
    c.order_support_ex_flags = src.read_u16();
    src.advance(4);
    c.desktop_save_size = src.read_u32();
    src.advance(4);
    c.text_ansi_code_page = src.read_u16();
    src.advance(2);
    return c;
}

}  // namespace tessel::pdu::rdp
