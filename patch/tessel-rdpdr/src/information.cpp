// File and volume information payloads.
#include "tessel/rdpdr/information.hpp"

#include <cstdio>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::rdpdr {
namespace {

using pdu::utils::CharacterSet;

std::size_t utf16_bytes(std::string_view text) noexcept {
    return pdu::utils::encoded_str_len(text, CharacterSet::Unicode, false);
}

std::string hex_name(std::string_view type, std::uint32_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "(%X)", static_cast<unsigned>(value));
    return std::string(type) + buf;
}

// The fixed fields shared by the three larger directory classes, up to FileAttributes.
template <class T>
void write_entry_times(core::WriteCursor& dst, const T& e) {
    dst.write_u32(e.next_entry_offset);
    dst.write_u32(e.file_index);
    dst.write_i64(e.creation_time);
    dst.write_i64(e.last_access_time);
    dst.write_i64(e.last_write_time);
    dst.write_i64(e.change_time);
    dst.write_i64(e.end_of_file);
    dst.write_i64(e.allocation_size);
    dst.write_u32(e.file_attributes);
}

std::expected<void, core::EncodeError> write_name(core::WriteCursor& dst, std::string_view name) {
    auto n = pdu::utils::encode_string(dst, name, CharacterSet::Unicode, false);
    if (!n) return std::unexpected(std::move(n).error());
    return {};
}

}  // namespace

std::string to_string(FileInformationClassLevel level) {
    using L = FileInformationClassLevel;
    switch (level) {
        case L::FileDirectoryInformation:
            return "FileDirectoryInformation";
        case L::FileFullDirectoryInformation:
            return "FileFullDirectoryInformation";
        case L::FileBothDirectoryInformation:
            return "FileBothDirectoryInformation";
        case L::FileBasicInformation:
            return "FileBasicInformation";
        case L::FileStandardInformation:
            return "FileStandardInformation";
        case L::FileRenameInformation:
            return "FileRenameInformation";
        case L::FileNamesInformation:
            return "FileNamesInformation";
        case L::FileDispositionInformation:
            return "FileDispositionInformation";
        case L::FileAllocationInformation:
            return "FileAllocationInformation";
        case L::FileEndOfFileInformation:
            return "FileEndOfFileInformation";
        case L::FileAttributeTagInformation:
            return "FileAttributeTagInformation";
    }
    return hex_name("FileInformationClassLevel", static_cast<std::uint32_t>(level));
}

std::string to_string(FileSystemInformationClassLevel level) {
    using L = FileSystemInformationClassLevel;
    switch (level) {
        case L::FileFsVolumeInformation:
            return "FileFsVolumeInformation";
        case L::FileFsLabelInformation:
            return "FileFsLabelInformation";
        case L::FileFsSizeInformation:
            return "FileFsSizeInformation";
        case L::FileFsDeviceInformation:
            return "FileFsDeviceInformation";
        case L::FileFsAttributeInformation:
            return "FileFsAttributeInformation";
        case L::FileFsControlInformation:
            return "FileFsControlInformation";
        case L::FileFsFullSizeInformation:
            return "FileFsFullSizeInformation";
    }
    return hex_name("FileSystemInformationClassLevel", static_cast<std::uint32_t>(level));
}

// ---- file classes ----

std::expected<void, core::EncodeError> FileBasicInformation::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileBasicInformation::encode", SIZE); !r) {
        return r;
    }
    dst.write_i64(creation_time);
    dst.write_i64(last_access_time);
    dst.write_i64(last_write_time);
    dst.write_i64(change_time);
    dst.write_u32(file_attributes);
    return {};
}

std::expected<FileBasicInformation, core::DecodeError> FileBasicInformation::decode(
    core::ReadCursor& src) {
    if (auto r = src.ensure("FileBasicInformation", SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    FileBasicInformation v;
    v.creation_time = src.read_i64();
    v.last_access_time = src.read_i64();
    v.last_write_time = src.read_i64();
    v.change_time = src.read_i64();
    v.file_attributes = src.read_u32();
    return v;
}

std::expected<void, core::EncodeError> FileStandardInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileStandardInformation::encode", SIZE); !r) {
        return r;
    }
    dst.write_i64(allocation_size);
    dst.write_i64(end_of_file);
    dst.write_u32(number_of_links);
    dst.write_u8(delete_pending ? 1 : 0);
    dst.write_u8(directory ? 1 : 0);
    return {};
}

std::expected<void, core::EncodeError> FileAttributeTagInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileAttributeTagInformation::encode", SIZE);
        !r) {
        return r;
    }
    dst.write_u32(file_attributes);
    dst.write_u32(reparse_tag);
    return {};
}

std::size_t FileBothDirectoryInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileBothDirectoryInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileBothDirectoryInformation::encode", size());
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileBothDirectoryInformation::encode",
                                                     "file_name_length", utf16_bytes(file_name));
    if (!name_len) return std::unexpected(std::move(name_len).error());
    write_entry_times(dst, *this);
    dst.write_u32(*name_len);
    dst.write_u32(ea_size);
    dst.write_u8(short_name_length);
    dst.write_array(short_name);
    return write_name(dst, file_name);
}

std::size_t FileFullDirectoryInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileFullDirectoryInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFullDirectoryInformation::encode", size());
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileFullDirectoryInformation::encode",
                                                     "file_name_length", utf16_bytes(file_name));
    if (!name_len) return std::unexpected(std::move(name_len).error());
    write_entry_times(dst, *this);
    dst.write_u32(*name_len);
    dst.write_u32(ea_size);
    return write_name(dst, file_name);
}

std::size_t FileDirectoryInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileDirectoryInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileDirectoryInformation::encode", size());
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileDirectoryInformation::encode",
                                                     "file_name_length", utf16_bytes(file_name));
    if (!name_len) return std::unexpected(std::move(name_len).error());
    write_entry_times(dst, *this);
    dst.write_u32(*name_len);
    return write_name(dst, file_name);
}

std::size_t FileNamesInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileNamesInformation::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileNamesInformation::encode", size()); !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileNamesInformation::encode",
                                                     "file_name_length", utf16_bytes(file_name));
    if (!name_len) return std::unexpected(std::move(name_len).error());
    dst.write_u32(next_entry_offset);
    dst.write_u32(file_index);
    dst.write_u32(*name_len);
    return write_name(dst, file_name);
}

std::expected<FileEndOfFileInformation, core::DecodeError> FileEndOfFileInformation::decode(
    core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::efs::FileEndOfFileInformation::decode", SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    return FileEndOfFileInformation{src.read_i64()};
}

std::expected<FileDispositionInformation, core::DecodeError> FileDispositionInformation::decode(
    core::ReadCursor& src, std::uint32_t length) {
    // A request without a buffer asks for deletion (what the server sends for DeleteFile).
    if (length == 0) return FileDispositionInformation{true};
    if (auto r = src.ensure("tessel_rdpdr::pdu::efs::FileDispositionInformation::decode", SIZE);
        !r) {
        return std::unexpected(std::move(r).error());
    }
    return FileDispositionInformation{src.read_u8() != 0};
}

std::size_t FileRenameInformation::size() const noexcept {
    return 8 + utf16_bytes(file_name);
}

std::expected<FileRenameInformation, core::DecodeError> FileRenameInformation::decode(
    core::ReadCursor& src) {
    constexpr std::string_view ctx = "tessel_rdpdr::pdu::efs::FileRenameInformation::decode";
    if (auto r = src.ensure(ctx, 6); !r) return std::unexpected(std::move(r).error());
    FileRenameInformation v;
    v.replace_if_exists = src.read_u8() == 1;
    (void)src.read_u8();  // RootDirectory: always relative to the share
    const std::uint32_t name_length = src.read_u32();
    auto name_bytes = src.try_split(ctx, name_length);
    if (!name_bytes) return std::unexpected(std::move(name_bytes).error());
    auto name = pdu::utils::decode_string(*name_bytes, CharacterSet::Unicode, true);
    if (!name) return std::unexpected(std::move(name).error());
    v.file_name = std::move(*name);
    return v;
}

std::expected<FileAllocationInformation, core::DecodeError> FileAllocationInformation::decode(
    core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::efs::FileAllocationInformation::decode", SIZE);
        !r) {
        return std::unexpected(std::move(r).error());
    }
    return FileAllocationInformation{src.read_i64()};
}

std::size_t FileInformationClass::size() const noexcept {
    return std::visit([](const auto& v) -> std::size_t { return v.size(); }, value);
}

std::string_view FileInformationClass::name() const noexcept {
    static constexpr std::string_view NAMES[] = {
        "FileBasicInformation",         "FileStandardInformation",
        "FileAttributeTagInformation",  "FileBothDirectoryInformation",
        "FileFullDirectoryInformation", "FileNamesInformation",
        "FileDirectoryInformation",     "FileEndOfFileInformation",
        "FileDispositionInformation",   "FileRenameInformation",
        "FileAllocationInformation",
    };
    return NAMES[value.index()];
}

std::expected<void, core::EncodeError> FileInformationClass::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileInformationClass::encode", size()); !r) {
        return r;
    }
    return std::visit(
        [&](const auto& v) -> std::expected<void, core::EncodeError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, FileEndOfFileInformation> ||
                          std::is_same_v<T, FileDispositionInformation> ||
                          std::is_same_v<T, FileRenameInformation> ||
                          std::is_same_v<T, FileAllocationInformation>) {
                return std::unexpected(core::EncodeError::unsupported_value(
                    "FileInformationClass::encode", "FileInformationClass", std::string(name())));
            } else {
                return v.encode(dst);
            }
        },
        value);
}

// ---- volume classes ----

std::size_t FileFsVolumeInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(volume_label) + 2;
}

std::expected<void, core::EncodeError> FileFsVolumeInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFsVolumeInformation::encode", size());
        !r) {
        return r;
    }
    auto label_len = core::cast_length<std::uint32_t>(
        "FileFsVolumeInformation::encode", "volume_label_length", utf16_bytes(volume_label) + 2);
    if (!label_len) return std::unexpected(std::move(label_len).error());
    dst.write_i64(volume_creation_time);
    dst.write_u32(volume_serial_number);
    dst.write_u32(*label_len);
    dst.write_u8(supports_objects ? 1 : 0);
    auto n = pdu::utils::encode_string(dst, volume_label, CharacterSet::Unicode, true);
    if (!n) return std::unexpected(std::move(n).error());
    return {};
}

std::expected<void, core::EncodeError> FileFsSizeInformation::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFsSizeInformation::encode", SIZE); !r) {
        return r;
    }
    dst.write_i64(total_allocation_units);
    dst.write_i64(available_allocation_units);
    dst.write_u32(sectors_per_allocation_unit);
    dst.write_u32(bytes_per_sector);
    return {};
}

std::size_t FileFsAttributeInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_system_name) + 2;
}

std::expected<void, core::EncodeError> FileFsAttributeInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFsAttributeInformation::encode", size());
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileFsAttributeInformation::encode",
                                                     "file_system_name_length",
                                                     utf16_bytes(file_system_name) + 2);
    if (!name_len) return std::unexpected(std::move(name_len).error());
    dst.write_u32(file_system_attributes);
    dst.write_u32(max_component_name_len);
    dst.write_u32(*name_len);
    auto n = pdu::utils::encode_string(dst, file_system_name, CharacterSet::Unicode, true);
    if (!n) return std::unexpected(std::move(n).error());
    return {};
}

std::expected<void, core::EncodeError> FileFsFullSizeInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFsFullSizeInformation::encode", SIZE);
        !r) {
        return r;
    }
    dst.write_i64(total_allocation_units);
    dst.write_i64(caller_available_allocation_units);
    dst.write_i64(actual_available_allocation_units);
    dst.write_u32(sectors_per_allocation_unit);
    dst.write_u32(bytes_per_sector);
    return {};
}

std::expected<void, core::EncodeError> FileFsDeviceInformation::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFsDeviceInformation::encode", SIZE); !r) {
        return r;
    }
    dst.write_u32(device_type);
    dst.write_u32(characteristics);
    return {};
}

std::size_t FileSystemInformationClass::size() const noexcept {
    return std::visit([](const auto& v) -> std::size_t { return v.size(); }, value);
}

std::string_view FileSystemInformationClass::name() const noexcept {
    static constexpr std::string_view NAMES[] = {
        "FileFsVolumeInformation",   "FileFsSizeInformation",   "FileFsAttributeInformation",
        "FileFsFullSizeInformation", "FileFsDeviceInformation",
    };
    return NAMES[value.index()];
}

std::expected<void, core::EncodeError> FileSystemInformationClass::encode(
    core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileSystemInformationClass::encode", size());
        !r) {
        return r;
    }
    return std::visit([&](const auto& v) { return v.encode(dst); }, value);
}

}  // namespace tessel::rdpdr
