// File and volume information payloads.
#include "tessel/rdpdr/information.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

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

// The fixed part of a directory entry, laid out in a local block and written with one
// copy: a listing sends one entry per response, and a checked write per field cost more
// than the rest of the encoding.
template <std::size_t N>
class FixedPart {
  public:
    void u8(std::uint8_t v) noexcept { bytes_[at_++] = v; }
    void u32(std::uint32_t v) noexcept { put(v); }
    void i64(std::int64_t v) noexcept { put(static_cast<std::uint64_t>(v)); }
    template <std::size_t M>
    void array(const std::array<std::uint8_t, M>& a) noexcept {
        std::memcpy(bytes_.data() + at_, a.data(), M);
        at_ += M;
    }
    // Into room the caller has checked; every byte must have been set.
    void write(core::WriteCursor& dst) const noexcept { dst.write_slice(bytes_); }

  private:
    template <class U>
    void put(U v) noexcept {
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        std::memcpy(bytes_.data() + at_, &v, sizeof v);
        at_ += sizeof v;
    }
    std::array<std::uint8_t, N> bytes_;  // every byte is set before the write
    std::size_t at_ = 0;
};

// The fixed fields shared by the three larger directory classes, up to FileAttributes.
template <std::size_t N, class T>
void put_entry_times(FixedPart<N>& f, const T& e) noexcept {
    f.u32(e.next_entry_offset);
    f.u32(e.file_index);
    f.i64(e.creation_time);
    f.i64(e.last_access_time);
    f.i64(e.last_write_time);
    f.i64(e.change_time);
    f.i64(e.end_of_file);
    f.i64(e.allocation_size);
    f.u32(e.file_attributes);
}

// A directory entry's name as UTF-16, without terminator, into room the caller has checked.
// The ASCII run that most names are is widened in place; the rest goes through the string
// writer.
std::expected<void, core::EncodeError> write_name(core::WriteCursor& dst, std::string_view name) {
    // At least as many bytes as the ASCII run takes: two per character of the name.
    const std::size_t most = std::min(dst.len() / 2, name.size());
    std::uint8_t* out = dst.inner().data() + dst.pos();
    std::size_t ascii = 0;
    for (; ascii < most; ++ascii) {
        const auto c = static_cast<unsigned char>(name[ascii]);
        if (c >= 0x80) break;
        out[2 * ascii] = c;
        out[2 * ascii + 1] = 0;
    }
    dst.advance(2 * ascii);
    if (ascii == name.size()) return {};
    auto n = pdu::utils::encode_string(dst, name.substr(ascii), CharacterSet::Unicode, false);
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
    return encode_counted(dst, utf16_bytes(file_name));
}

std::expected<void, core::EncodeError> FileBothDirectoryInformation::encode_counted(
    core::WriteCursor& dst, std::size_t name_bytes) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileBothDirectoryInformation::encode",
                            FIXED_SIZE + name_bytes);
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileBothDirectoryInformation::encode",
                                                     "file_name_length", name_bytes);
    if (!name_len) return std::unexpected(std::move(name_len).error());
    FixedPart<FIXED_SIZE> f;
    put_entry_times(f, *this);
    f.u32(*name_len);
    f.u32(ea_size);
    f.u8(short_name_length);
    f.array(short_name);
    f.write(dst);
    return write_name(dst, file_name);
}

std::size_t FileFullDirectoryInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileFullDirectoryInformation::encode(
    core::WriteCursor& dst) const {
    return encode_counted(dst, utf16_bytes(file_name));
}

std::expected<void, core::EncodeError> FileFullDirectoryInformation::encode_counted(
    core::WriteCursor& dst, std::size_t name_bytes) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileFullDirectoryInformation::encode",
                            FIXED_SIZE + name_bytes);
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileFullDirectoryInformation::encode",
                                                     "file_name_length", name_bytes);
    if (!name_len) return std::unexpected(std::move(name_len).error());
    FixedPart<FIXED_SIZE> f;
    put_entry_times(f, *this);
    f.u32(*name_len);
    f.u32(ea_size);
    f.write(dst);
    return write_name(dst, file_name);
}

std::size_t FileDirectoryInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileDirectoryInformation::encode(
    core::WriteCursor& dst) const {
    return encode_counted(dst, utf16_bytes(file_name));
}

std::expected<void, core::EncodeError> FileDirectoryInformation::encode_counted(
    core::WriteCursor& dst, std::size_t name_bytes) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileDirectoryInformation::encode",
                            FIXED_SIZE + name_bytes);
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileDirectoryInformation::encode",
                                                     "file_name_length", name_bytes);
    if (!name_len) return std::unexpected(std::move(name_len).error());
    FixedPart<FIXED_SIZE> f;
    put_entry_times(f, *this);
    f.u32(*name_len);
    f.write(dst);
    return write_name(dst, file_name);
}

std::size_t FileNamesInformation::size() const noexcept {
    return FIXED_SIZE + utf16_bytes(file_name);
}

std::expected<void, core::EncodeError> FileNamesInformation::encode(core::WriteCursor& dst) const {
    return encode_counted(dst, utf16_bytes(file_name));
}

std::expected<void, core::EncodeError> FileNamesInformation::encode_counted(
    core::WriteCursor& dst, std::size_t name_bytes) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileNamesInformation::encode",
                            FIXED_SIZE + name_bytes);
        !r) {
        return r;
    }
    auto name_len = core::cast_length<std::uint32_t>("FileNamesInformation::encode",
                                                     "file_name_length", name_bytes);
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
    return encode_sized(dst, size());
}

std::expected<void, core::EncodeError> FileInformationClass::encode_sized(core::WriteCursor& dst,
                                                                          std::size_t size) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::FileInformationClass::encode", size); !r) {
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
            } else if constexpr (requires { T::FIXED_SIZE; }) {
                return v.encode_counted(dst, size - T::FIXED_SIZE);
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
