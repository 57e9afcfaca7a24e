// The packed file list (CLIPRDR_FILELIST): the body of a format data response in the
// "FileGroupDescriptorW" format, a count and 592-byte FILEDESCRIPTORW records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

// fileAttributes; unknown bits are kept.
struct ClipboardFileAttributes {
    static constexpr std::uint32_t READONLY = 0x1;
    static constexpr std::uint32_t HIDDEN = 0x2;
    static constexpr std::uint32_t SYSTEM = 0x4;
    static constexpr std::uint32_t DIRECTORY = 0x10;
    static constexpr std::uint32_t ARCHIVE = 0x20;
    static constexpr std::uint32_t NORMAL = 0x80;

    std::uint32_t bits = 0;
    [[nodiscard]] constexpr bool contains(std::uint32_t flag) const noexcept {
        return (bits & flag) == flag;
    }
    bool operator==(const ClipboardFileAttributes&) const = default;
};

// Bits of a descriptor's flags field that say which optional fields are valid.
inline constexpr std::uint32_t FD_ATTRIBUTES = 0x04;
inline constexpr std::uint32_t FD_WRITESTIME = 0x20;
inline constexpr std::uint32_t FD_FILESIZE = 0x40;
inline constexpr std::uint32_t FD_KNOWN_FLAGS = 0x7F;

inline constexpr std::size_t FILE_DESCRIPTOR_SIZE = 592;
// cFileName: 260 UTF-16 units, so a wire name holds at most 259 units and its NUL.
inline constexpr std::size_t NAME_LENGTH = 520;
inline constexpr std::size_t MAX_WIRE_NAME_UNITS = NAME_LENGTH / 2 - 1;
// The largest count a received list may announce; a larger one is refused before any
// descriptor is read, so a count alone never sizes an allocation.
inline constexpr std::uint32_t MAX_FILE_COUNT = 100'000;

struct FileDescriptor {
    std::optional<ClipboardFileAttributes> attributes;
    std::optional<std::uint64_t> last_write_time;  // Windows FILETIME
    std::optional<std::uint64_t> file_size;
    std::string name;                          // UTF-8
    std::optional<std::string> relative_path;  // never set by decoding

    // The name sent on the wire: relative_path "\" name when the path is present and not
    // empty, else the name.
    [[nodiscard]] std::string wire_name() const;

    [[nodiscard]] std::size_t size() const noexcept { return FILE_DESCRIPTOR_SIZE; }
    // A wire name of more than 259 UTF-16 units: invalid field "cFileName".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Reads 592 bytes; only flag bits 0x7F are looked at. The name is read up to its first
    // NUL unit (unpaired surrogates become U+FFFD).
    [[nodiscard]] static std::expected<FileDescriptor, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const FileDescriptor&) const = default;
};

struct PackedFileList {
    std::vector<FileDescriptor> files;

    [[nodiscard]] std::size_t size() const noexcept {
        return 4 + FILE_DESCRIPTOR_SIZE * files.size();
    }
    [[nodiscard]] std::string_view name() const noexcept { return "CLIPRDR_FILELIST"; }
    // cItems then every descriptor. The 100,000 limit is the decoder's; the encoder refuses
    // only a count beyond 32 bits (invalid field "cItems" "too many elements").
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // cItems above 100,000: invalid field "cItems" before any descriptor is read. Trailing
    // bytes after the last descriptor are left in the cursor.
    [[nodiscard]] static std::expected<PackedFileList, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const PackedFileList&) const = default;
};

}  // namespace tessel::cliprdr
