// File and volume information payloads of the drive query responses, and the information
// levels the server's requests name. Every time is a FILETIME (100 ns since 1601, UTC) and
// every size and count is written unchanged from the caller's value. Directory-entry names
// carry no terminator and their length field excludes it; the volume label and the file
// system name carry one and their length fields count it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

// FsInformationClass values of file requests (stored as received: any value may occur).
enum class FileInformationClassLevel : std::uint32_t {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileRenameInformation = 10,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileAttributeTagInformation = 35,
};
// The level's name, or "FileInformationClassLevel(" + upper-case hex + ")".
[[nodiscard]] std::string to_string(FileInformationClassLevel level);

// FsInformationClass values of volume requests.
enum class FileSystemInformationClassLevel : std::uint32_t {
    FileFsVolumeInformation = 1,
    FileFsLabelInformation = 2,
    FileFsSizeInformation = 3,
    FileFsDeviceInformation = 4,
    FileFsAttributeInformation = 5,
    FileFsControlInformation = 6,
    FileFsFullSizeInformation = 7,
};
[[nodiscard]] std::string to_string(FileSystemInformationClassLevel level);

// ---- file classes ----

struct FileBasicInformation {
    static constexpr std::size_t SIZE = 36;  // no trailing reserved field
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::uint32_t file_attributes = 0;

    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // The set-information buffer (NotEnoughBytes, context "FileBasicInformation").
    [[nodiscard]] static std::expected<FileBasicInformation, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const FileBasicInformation&) const = default;
};

struct FileStandardInformation {
    static constexpr std::size_t SIZE = 22;  // no trailing reserved field
    std::int64_t allocation_size = 0;
    std::int64_t end_of_file = 0;
    std::uint32_t number_of_links = 0;
    bool delete_pending = false;
    bool directory = false;

    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileStandardInformation&) const = default;
};

struct FileAttributeTagInformation {
    static constexpr std::size_t SIZE = 8;
    std::uint32_t file_attributes = 0;
    std::uint32_t reparse_tag = 0;

    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileAttributeTagInformation&) const = default;
};

// One directory entry each; the payload ends with the last byte of the name (no alignment).
struct FileBothDirectoryInformation {
    static constexpr std::size_t FIXED_SIZE = 93;  // ShortName right after ShortNameLength
    std::uint32_t next_entry_offset = 0;
    std::uint32_t file_index = 0;
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::int64_t end_of_file = 0;
    std::int64_t allocation_size = 0;
    std::uint32_t file_attributes = 0;
    std::uint32_t ea_size = 0;
    std::uint8_t short_name_length = 0;
    std::array<std::uint8_t, 24> short_name{};
    std::string file_name;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // encode() with the name's UTF-16 byte length already counted (size() - FIXED_SIZE), so
    // that a caller who sized the payload does not walk the name again.
    [[nodiscard]] std::expected<void, core::EncodeError> encode_counted(
        core::WriteCursor& dst, std::size_t name_bytes) const;
    bool operator==(const FileBothDirectoryInformation&) const = default;
};

struct FileFullDirectoryInformation {
    static constexpr std::size_t FIXED_SIZE = 68;
    std::uint32_t next_entry_offset = 0;
    std::uint32_t file_index = 0;
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::int64_t end_of_file = 0;
    std::int64_t allocation_size = 0;
    std::uint32_t file_attributes = 0;
    std::uint32_t ea_size = 0;
    std::string file_name;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // encode() with the name's UTF-16 byte length already counted (size() - FIXED_SIZE), so
    // that a caller who sized the payload does not walk the name again.
    [[nodiscard]] std::expected<void, core::EncodeError> encode_counted(
        core::WriteCursor& dst, std::size_t name_bytes) const;
    bool operator==(const FileFullDirectoryInformation&) const = default;
};

struct FileDirectoryInformation {
    static constexpr std::size_t FIXED_SIZE = 64;
    std::uint32_t next_entry_offset = 0;
    std::uint32_t file_index = 0;
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::int64_t end_of_file = 0;
    std::int64_t allocation_size = 0;
    std::uint32_t file_attributes = 0;
    std::string file_name;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // encode() with the name's UTF-16 byte length already counted (size() - FIXED_SIZE), so
    // that a caller who sized the payload does not walk the name again.
    [[nodiscard]] std::expected<void, core::EncodeError> encode_counted(
        core::WriteCursor& dst, std::size_t name_bytes) const;
    bool operator==(const FileDirectoryInformation&) const = default;
};

struct FileNamesInformation {
    static constexpr std::size_t FIXED_SIZE = 12;
    std::uint32_t next_entry_offset = 0;
    std::uint32_t file_index = 0;
    std::string file_name;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // encode() with the name's UTF-16 byte length already counted (size() - FIXED_SIZE), so
    // that a caller who sized the payload does not walk the name again.
    [[nodiscard]] std::expected<void, core::EncodeError> encode_counted(
        core::WriteCursor& dst, std::size_t name_bytes) const;
    bool operator==(const FileNamesInformation&) const = default;
};

// The four classes a set-information request carries; never encoded by the client.
struct FileEndOfFileInformation {
    static constexpr std::size_t SIZE = 8;
    std::int64_t end_of_file = 0;
    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    // NotEnoughBytes, "tessel_rdpdr::pdu::efs::FileEndOfFileInformation::decode".
    [[nodiscard]] static std::expected<FileEndOfFileInformation, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const FileEndOfFileInformation&) const = default;
};

struct FileDispositionInformation {
    static constexpr std::size_t SIZE = 1;
    bool delete_pending = false;
    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    // With `length` (the request's Length field) 0 nothing is read and delete_pending is
    // true. NotEnoughBytes, "tessel_rdpdr::pdu::efs::FileDispositionInformation::decode".
    [[nodiscard]] static std::expected<FileDispositionInformation, core::DecodeError> decode(
        core::ReadCursor& src, std::uint32_t length);
    bool operator==(const FileDispositionInformation&) const = default;
};

struct FileRenameInformation {
    bool replace_if_exists = false;  // true only when the byte is 1
    std::string file_name;
    // 8 + 2 x UTF-16 units of the name: the Length the set-information response reports.
    [[nodiscard]] std::size_t size() const noexcept;
    // ReplaceIfExists, RootDirectory (ignored), FileNameLength, FileName read as UTF-16 up to
    // its first NUL within exactly FileNameLength bytes. NotEnoughBytes,
    // "tessel_rdpdr::pdu::efs::FileRenameInformation::decode" (6, then FileNameLength);
    // invalid UTF-16 gives the string reader's error.
    [[nodiscard]] static std::expected<FileRenameInformation, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const FileRenameInformation&) const = default;
};

struct FileAllocationInformation {
    static constexpr std::size_t SIZE = 8;
    std::int64_t allocation_size = 0;
    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    // NotEnoughBytes, "tessel_rdpdr::pdu::efs::FileAllocationInformation::decode".
    [[nodiscard]] static std::expected<FileAllocationInformation, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const FileAllocationInformation&) const = default;
};

using FileInformationClassValue =
    std::variant<FileBasicInformation, FileStandardInformation, FileAttributeTagInformation,
                 FileBothDirectoryInformation, FileFullDirectoryInformation, FileNamesInformation,
                 FileDirectoryInformation, FileEndOfFileInformation, FileDispositionInformation,
                 FileRenameInformation, FileAllocationInformation>;

// One file-information payload. The first seven alternatives encode; the four set-only ones
// fail with UnsupportedValue "FileInformationClass" (their class name), writing nothing.
struct FileInformationClass {
    FileInformationClassValue value;

    template <class T>
        requires std::is_constructible_v<FileInformationClassValue, T&&>
    FileInformationClass(T&& v)  // NOLINT(google-explicit-constructor): a class is its value
        : value(std::forward<T>(v)) {}
    // The class T made where it stays, from its fields (no temporary to move in).
    template <class T, class... Args>
    explicit FileInformationClass(std::in_place_type_t<T> type, Args&&... args)
        : value(type, std::forward<Args>(args)...) {}

    // Walks a name once to count its UTF-16 units; allocates nothing.
    [[nodiscard]] std::size_t size() const noexcept;
    // NotEnoughBytes "tessel_rdpdr::pdu::efs::FileInformationClass::encode" before anything
    // else when the room is below size().
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // encode() for a caller that has just asked size(): `size` must be what it answered.
    [[nodiscard]] std::expected<void, core::EncodeError> encode_sized(core::WriteCursor& dst,
                                                                      std::size_t size) const;
    // "FileBasicInformation", ...
    [[nodiscard]] std::string_view name() const noexcept;
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    bool operator==(const FileInformationClass&) const = default;
};

// ---- volume classes ----

struct FileFsVolumeInformation {
    static constexpr std::size_t FIXED_SIZE = 17;  // no reserved byte after SupportsObjects
    std::int64_t volume_creation_time = 0;
    std::uint32_t volume_serial_number = 0;
    bool supports_objects = false;
    std::string volume_label;

    [[nodiscard]] std::size_t size() const noexcept;  // 19 + 2 x label units
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileFsVolumeInformation&) const = default;
};

struct FileFsSizeInformation {
    static constexpr std::size_t SIZE = 24;
    std::int64_t total_allocation_units = 0;
    std::int64_t available_allocation_units = 0;
    std::uint32_t sectors_per_allocation_unit = 0;
    std::uint32_t bytes_per_sector = 0;

    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileFsSizeInformation&) const = default;
};

struct FileFsAttributeInformation {
    static constexpr std::size_t FIXED_SIZE = 12;
    std::uint32_t file_system_attributes = 0;
    std::uint32_t max_component_name_len = 0;
    std::string file_system_name;

    [[nodiscard]] std::size_t size() const noexcept;  // 14 + 2 x name units
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileFsAttributeInformation&) const = default;
};

struct FileFsFullSizeInformation {
    static constexpr std::size_t SIZE = 32;
    std::int64_t total_allocation_units = 0;
    std::int64_t caller_available_allocation_units = 0;
    std::int64_t actual_available_allocation_units = 0;
    std::uint32_t sectors_per_allocation_unit = 0;
    std::uint32_t bytes_per_sector = 0;

    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileFsFullSizeInformation&) const = default;
};

struct FileFsDeviceInformation {
    static constexpr std::size_t SIZE = 8;
    std::uint32_t device_type = 0;
    std::uint32_t characteristics = 0;

    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const FileFsDeviceInformation&) const = default;
};

using FileSystemInformationClassValue =
    std::variant<FileFsVolumeInformation, FileFsSizeInformation, FileFsAttributeInformation,
                 FileFsFullSizeInformation, FileFsDeviceInformation>;

struct FileSystemInformationClass {
    FileSystemInformationClassValue value;

    template <class T>
        requires std::is_constructible_v<FileSystemInformationClassValue, T&&>
    FileSystemInformationClass(T&& v)  // NOLINT(google-explicit-constructor)
        : value(std::forward<T>(v)) {}

    [[nodiscard]] std::size_t size() const noexcept;
    // NotEnoughBytes "tessel_rdpdr::pdu::efs::FileSystemInformationClass::encode" first.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::string_view name() const noexcept;
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    bool operator==(const FileSystemInformationClass&) const = default;
};

}  // namespace tessel::rdpdr
