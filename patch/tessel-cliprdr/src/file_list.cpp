// The packed file list and its 592-byte file descriptors.
#include "tessel/cliprdr/file_list.hpp"

#include <algorithm>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view LIST_DECODE_CTX =
    "<tessel_cliprdr::pdu::format_data::file_list::PackedFileList as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view LIST_ENCODE_CTX =
    "<tessel_cliprdr::pdu::format_data::file_list::PackedFileList as "
    "tessel_core::encode::Encode>::encode";
constexpr std::string_view DESC_DECODE_CTX =
    "<tessel_cliprdr::pdu::format_data::file_list::FileDescriptor as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view DESC_ENCODE_CTX =
    "<tessel_cliprdr::pdu::format_data::file_list::FileDescriptor as "
    "tessel_core::encode::Encode>::encode";

constexpr std::size_t RESERVED1_SIZE = 32;
constexpr std::size_t RESERVED2_SIZE = 16;

}  // namespace

std::string FileDescriptor::wire_name() const {
    if (relative_path && !relative_path->empty()) return *relative_path + "\\" + name;
    return name;
}

std::expected<void, core::EncodeError> FileDescriptor::encode(core::WriteCursor& dst) const {
    const std::vector<std::uint8_t> wire = pdu::utils::str_to_utf16_bytes(wire_name());
    if (wire.size() / 2 > MAX_WIRE_NAME_UNITS) {
        return std::unexpected(core::EncodeError::invalid_field(
            DESC_ENCODE_CTX, "cFileName", "encoded wire name exceeds NAME_LENGTH (520 bytes)"));
    }
    if (auto r = dst.ensure(DESC_ENCODE_CTX, FILE_DESCRIPTOR_SIZE); !r) return r;
    std::uint32_t flags = 0;
    if (attributes) flags |= FD_ATTRIBUTES;
    if (last_write_time) flags |= FD_WRITESTIME;
    if (file_size) flags |= FD_FILESIZE;
    const std::uint64_t size_value = file_size.value_or(0);
    dst.write_u32(flags);
    dst.write_zeros(RESERVED1_SIZE);
    dst.write_u32(attributes ? attributes->bits : 0);
    dst.write_zeros(RESERVED2_SIZE);
    dst.write_u64(last_write_time.value_or(0));
    dst.write_u32(static_cast<std::uint32_t>(size_value >> 32));
    dst.write_u32(static_cast<std::uint32_t>(size_value));
    dst.write_slice(wire);
    dst.write_zeros(NAME_LENGTH - wire.size());  // the NUL and the padding
    return {};
}

std::expected<FileDescriptor, core::DecodeError> FileDescriptor::decode(core::ReadCursor& src) {
    if (auto r = src.ensure(DESC_DECODE_CTX, FILE_DESCRIPTOR_SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    FileDescriptor d;
    const std::uint32_t flags = src.read_u32() & FD_KNOWN_FLAGS;
    src.advance(RESERVED1_SIZE);
    const std::uint32_t attributes = src.read_u32();
    src.advance(RESERVED2_SIZE);
    const std::uint64_t write_time = src.read_u64();
    const std::uint64_t high = src.read_u32();
    const std::uint64_t low = src.read_u32();
    core::Bytes name = src.read_slice(NAME_LENGTH);
    std::size_t units = 0;
    while (units < NAME_LENGTH / 2 && (name[2 * units] != 0 || name[2 * units + 1] != 0)) ++units;
    d.name = pdu::utils::utf16_bytes_to_string(name.first(2 * units));
    if (flags & FD_ATTRIBUTES) d.attributes = ClipboardFileAttributes{attributes};
    if (flags & FD_WRITESTIME) d.last_write_time = write_time;
    if (flags & FD_FILESIZE) d.file_size = (high << 32) | low;
    return d;
}

std::expected<void, core::EncodeError> PackedFileList::encode(core::WriteCursor& dst) const {
    auto count = core::cast_length<std::uint32_t>("CLIPRDR_FILELIST", "cItems", files.size());
    if (!count) return std::unexpected(std::move(count).error());
    if (auto r = dst.ensure(LIST_ENCODE_CTX, 4); !r) return r;
    dst.write_u32(*count);
    for (const auto& f : files) {
        if (auto r = f.encode(dst); !r) return r;
    }
    return {};
}

std::expected<PackedFileList, core::DecodeError> PackedFileList::decode(core::ReadCursor& src) {
    if (auto r = src.ensure(LIST_DECODE_CTX, 4); !r) return std::unexpected(std::move(r).error());
    const std::uint32_t count = src.read_u32();
    if (count > MAX_FILE_COUNT) {
        return std::unexpected(core::DecodeError::invalid_field(
            LIST_DECODE_CTX, "cItems", "file count exceeds maximum of 100000"));
    }
    PackedFileList list;
    list.files.reserve(std::min<std::size_t>(count, src.len() / FILE_DESCRIPTOR_SIZE));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto d = FileDescriptor::decode(src);
        if (!d) return std::unexpected(std::move(d).error());
        list.files.push_back(std::move(*d));
    }
    return list;
}

}  // namespace tessel::cliprdr
