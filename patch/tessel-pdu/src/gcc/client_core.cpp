// Client core data block.
#include "tessel/pdu/gcc/client_blocks.hpp"

#include "gcc/user_data_header.hpp"
#include "tessel/core/try.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu::gcc {

namespace {

constexpr std::string_view CTX = "ClientCoreData";
constexpr std::size_t CLIENT_NAME_SIZE = 32;
constexpr std::size_t IME_FILE_NAME_SIZE = 64;
constexpr std::size_t DIG_PRODUCT_ID_SIZE = 64;

// Wire sizes of the optional fields, in order.
constexpr std::array<std::size_t, 14> OPTIONAL_SIZES{2, 2, 4, 2, 2, 2, DIG_PRODUCT_ID_SIZE,
                                                     2, 4, 4, 4, 2, 4, 4};

// Index of the last present optional field plus one (0 when none is present).
std::size_t optional_count(const ClientCoreOptionalData& o) {
    const bool present[14] = {o.post_beta2_color_depth.has_value(),
                              o.client_product_id.has_value(),
                              o.serial_number.has_value(),
                              o.high_color_depth.has_value(),
                              o.supported_color_depths.has_value(),
                              o.early_capability_flags.has_value(),
                              o.dig_product_id.has_value(),
                              o.connection_type.has_value(),
                              o.server_selected_protocol.has_value(),
                              o.desktop_physical_width.has_value(),
                              o.desktop_physical_height.has_value(),
                              o.desktop_orientation.has_value(),
                              o.desktop_scale_factor.has_value(),
                              o.device_scale_factor.has_value()};
    std::size_t n = 0;
    for (std::size_t i = 0; i < 14; ++i)
        if (present[i]) n = i + 1;
    return n;
}

}  // namespace

std::size_t ClientCoreData::size() const noexcept {
    std::size_t n = USER_DATA_HEADER_SIZE + FIXED_SIZE;
    const std::size_t count = optional_count(optional_data);
    for (std::size_t i = 0; i < count; ++i) n += OPTIONAL_SIZES[i];
    return n;
}

std::expected<void, core::EncodeError> ClientCoreData::encode(core::WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(CTX, total));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::Core), total);
    dst.write_u32(version);
    dst.write_u16(desktop_width);
    dst.write_u16(desktop_height);
    dst.write_u16(color_depth);
    dst.write_u16(sec_access_sequence);
    dst.write_u32(keyboard_layout);
    dst.write_u32(client_build);
    utils::write_fixed_utf16(dst, client_name, CLIENT_NAME_SIZE);
    dst.write_u32(static_cast<std::uint32_t>(keyboard_type));
    dst.write_u32(keyboard_subtype);
    dst.write_u32(keyboard_functional_keys_count);
    utils::write_fixed_utf16(dst, ime_file_name, IME_FILE_NAME_SIZE);

    const auto& o = optional_data;
    const std::size_t count = optional_count(o);
    for (std::size_t i = 0; i < count; ++i) {
        switch (i) {
            case 0:
                dst.write_u16(o.post_beta2_color_depth.value_or(0));
                break;
            case 1:
                dst.write_u16(o.client_product_id.value_or(0));
                break;
            case 2:
                dst.write_u32(o.serial_number.value_or(0));
                break;
            case 3:
                dst.write_u16(o.high_color_depth.value_or(0));
                break;
            case 4:
                dst.write_u16(o.supported_color_depths.value_or(0));
                break;
            case 5:
                dst.write_u16(o.early_capability_flags.value_or(0));
                break;
            case 6:
                utils::write_fixed_utf16(dst, o.dig_product_id.value_or(""), DIG_PRODUCT_ID_SIZE);
                break;
            case 7:
                dst.write_u8(o.connection_type.value_or(0));
                dst.write_u8(0);  // pad1octet
                break;
            case 8:
                dst.write_u32(o.server_selected_protocol.value_or(0));
                break;
            case 9:
                dst.write_u32(o.desktop_physical_width.value_or(0));
                break;
            case 10:
                dst.write_u32(o.desktop_physical_height.value_or(0));
                break;
            case 11:
                dst.write_u16(o.desktop_orientation.value_or(0));
                break;
            case 12:
                dst.write_u32(o.desktop_scale_factor.value_or(0));
                break;
            case 13:
                dst.write_u32(o.device_scale_factor.value_or(0));
                break;
            default:
                break;
        }
    }
    return {};
}

std::expected<ClientCoreData, core::DecodeError> ClientCoreData::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(CTX, FIXED_SIZE));
    ClientCoreData d;
    d.version = src.read_u32();
    d.desktop_width = src.read_u16();
    d.desktop_height = src.read_u16();
    d.color_depth = src.read_u16();
    d.sec_access_sequence = src.read_u16();
    d.keyboard_layout = src.read_u32();
    d.client_build = src.read_u32();
    d.client_name = utils::read_fixed_utf16(src, CLIENT_NAME_SIZE);
    d.keyboard_type = static_cast<KeyboardType>(src.read_u32());
    d.keyboard_subtype = src.read_u32();
    d.keyboard_functional_keys_count = src.read_u32();
    d.ime_file_name = utils::read_fixed_utf16(src, IME_FILE_NAME_SIZE);
    auto& o = d.optional_data;
    // Each optional field is read only when all of it is there; a partial field ends the
    // block (peers pad oddly, and the fields are advisory).
    for (std::size_t i = 0; i < OPTIONAL_SIZES.size() && src.len() >= OPTIONAL_SIZES[i]; ++i) {
        switch (i) {
            case 0:
                o.post_beta2_color_depth = src.read_u16();
                break;
            case 1:
                o.client_product_id = src.read_u16();
                break;
            case 2:
                o.serial_number = src.read_u32();
                break;
            case 3:
                o.high_color_depth = src.read_u16();
                break;
            case 4:
                o.supported_color_depths = src.read_u16();
                break;
            case 5:
                o.early_capability_flags = src.read_u16();
                break;
            case 6:
                o.dig_product_id = utils::read_fixed_utf16(src, DIG_PRODUCT_ID_SIZE);
                break;
            case 7:
                o.connection_type = src.read_u8();
                src.advance(1);
                break;
            case 8:
                o.server_selected_protocol = src.read_u32();
                break;
            case 9:
                o.desktop_physical_width = src.read_u32();
                break;
            case 10:
                o.desktop_physical_height = src.read_u32();
                break;
            case 11:
                o.desktop_orientation = src.read_u16();
                break;
            case 12:
                o.desktop_scale_factor = src.read_u32();
                break;
            case 13:
                o.device_scale_factor = src.read_u32();
                break;
            default:
                break;
        }
    }
    return d;
}

}  // namespace tessel::pdu::gcc
