// Device I/O requests from the server: the common 20-byte header and, for a filesystem
// device, one record per function. Offsets in the comments count from the first byte of the
// channel message (the shared header is bytes 0 to 3). Bytes after a record are ignored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/information.hpp"

namespace tessel::rdpdr {

// Any u32 may arrive; the named values are the ones a drive request may carry.
enum class MajorFunction : std::uint32_t {
    Create = 0,
    Close = 2,
    Read = 3,
    Write = 4,
    QueryInformation = 5,
    SetInformation = 6,
    QueryVolumeInformation = 10,
    SetVolumeInformation = 11,
    DirectoryControl = 12,
    DeviceControl = 14,
    LockControl = 17,
};
// "Create", ... or "MajorFunction(" + upper-case hex + ")".
[[nodiscard]] std::string to_string(MajorFunction major);
[[nodiscard]] bool is_known(MajorFunction major) noexcept;

inline constexpr std::uint32_t IRP_MN_QUERY_DIRECTORY = 1;
inline constexpr std::uint32_t IRP_MN_NOTIFY_CHANGE_DIRECTORY = 2;
// "IRP_MN_QUERY_DIRECTORY", "IRP_MN_NOTIFY_CHANGE_DIRECTORY", or "MinorFunction(" + hex + ")".
[[nodiscard]] std::string minor_function_name(std::uint32_t minor);

// DR_DEVICE_IOREQUEST's header, bytes 4 to 23.
struct DeviceIoRequest {
    static constexpr std::size_t SIZE = 20;

    std::uint32_t device_id = 0;
    std::uint32_t file_id = 0;
    std::uint32_t completion_id = 0;
    MajorFunction major_function = MajorFunction::Create;
    std::uint32_t minor_function = 0;

    // Reads the five fields (NotEnoughBytes "DR_DEVICE_IOREQUEST", 20). The major function is
    // kept as received, so that a request with an unknown one can still be answered for its
    // device and completion id; ServerDriveIoRequest::decode refuses it.
    [[nodiscard]] static std::expected<DeviceIoRequest, core::DecodeError> decode(
        core::ReadCursor& src);
    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    // NotEnoughBytes "tessel_rdpdr::pdu::efs::DeviceIoRequest::encode".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::string to_string() const;
    bool operator==(const DeviceIoRequest&) const = default;
};

// How a device control request's IoControlCode is read: a plain number for drives; the
// smart-card path provides its own conversion.
template <class Code>
struct IoControlCodeTraits;
template <>
struct IoControlCodeTraits<std::uint32_t> {
    [[nodiscard]] static std::expected<std::uint32_t, core::DecodeError> from_u32(std::uint32_t v) {
        return v;
    }
};

// Bytes 24 to 55: OutputBufferLength, InputBufferLength, IoControlCode, 20 bytes of padding.
// The input buffer (from byte 56) is left at the cursor.
template <class Code>
struct DeviceControlRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    std::uint32_t output_buffer_length = 0;
    std::uint32_t input_buffer_length = 0;
    Code io_control_code{};

    // NotEnoughBytes "DeviceControlRequest" (32), or the code conversion's error.
    [[nodiscard]] static std::expected<DeviceControlRequest, core::DecodeError> decode(
        const DeviceIoRequest& header, core::ReadCursor& src) {
        if (auto r = src.ensure("DeviceControlRequest", FIXED_SIZE); !r) {
            return std::unexpected(std::move(r).error());
        }
        DeviceControlRequest req;
        req.header = header;
        req.output_buffer_length = src.read_u32();
        req.input_buffer_length = src.read_u32();
        auto code = IoControlCodeTraits<Code>::from_u32(src.read_u32());
        if (!code) return std::unexpected(std::move(code).error());
        req.io_control_code = *code;
        src.advance(20);
        return req;
    }
    bool operator==(const DeviceControlRequest&) const = default;
};

struct DeviceCreateRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    std::uint32_t desired_access = 0;
    std::uint64_t allocation_size = 0;
    std::uint32_t file_attributes = 0;
    std::uint32_t shared_access = 0;
    std::uint32_t create_disposition = 0;
    std::uint32_t create_options = 0;
    // UTF-16 read leniently (invalid units become U+FFFD), trailing NULs removed.
    std::string path;
    bool operator==(const DeviceCreateRequest&) const = default;
};

struct DeviceCloseRequest {
    DeviceIoRequest header;
    bool operator==(const DeviceCloseRequest&) const = default;
};

struct DeviceReadRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
    bool operator==(const DeviceReadRequest&) const = default;
};

struct DeviceWriteRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    std::uint64_t offset = 0;
    // Length bytes: a view into the decoded message, valid while that message is (the
    // processor hands the request on within its `process`), so a write costs no copy.
    std::span<const std::uint8_t> write_data;
    friend bool operator==(const DeviceWriteRequest& a, const DeviceWriteRequest& b) {
        return a.header == b.header && a.offset == b.offset &&
               std::ranges::equal(a.write_data, b.write_data);
    }
};

struct ServerDriveQueryInformationRequest {
    DeviceIoRequest header;
    FileInformationClassLevel file_info_class_lvl{};  // as received, not validated
    bool operator==(const ServerDriveQueryInformationRequest&) const = default;
};

struct ServerDriveSetInformationRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    FileInformationClassLevel file_information_class_level{};
    std::uint32_t length = 0;  // the request's Length field
    // One of FileBasicInformation, FileRenameInformation, FileDispositionInformation,
    // FileAllocationInformation, FileEndOfFileInformation.
    FileInformationClass set_buffer = FileBasicInformation{};
    bool operator==(const ServerDriveSetInformationRequest&) const = default;
};

struct ServerDriveQueryVolumeInformationRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    FileSystemInformationClassLevel fs_info_class_lvl{};  // one of 1, 3, 4, 5, 7
    bool operator==(const ServerDriveQueryVolumeInformationRequest&) const = default;
};

struct ServerDriveQueryDirectoryRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    FileInformationClassLevel file_info_class_lvl{};  // one of 1, 2, 3, 12
    std::uint8_t initial_query = 0;
    std::string path;  // up to its first NUL within PathLength bytes
    bool operator==(const ServerDriveQueryDirectoryRequest&) const = default;
};

struct ServerDriveNotifyChangeDirectoryRequest {
    static constexpr std::size_t FIXED_SIZE = 32;
    DeviceIoRequest header;
    std::uint8_t watch_tree = 0;
    std::uint32_t completion_filter = 0;
    bool operator==(const ServerDriveNotifyChangeDirectoryRequest&) const = default;
};

// The Operation field (bytes 24 to 27) is read and dropped: the client grants every lock.
struct ServerDriveLockControlRequest {
    DeviceIoRequest header;
    bool operator==(const ServerDriveLockControlRequest&) const = default;
};

using ServerDriveIoRequestValue =
    std::variant<DeviceCreateRequest, DeviceCloseRequest, DeviceReadRequest, DeviceWriteRequest,
                 ServerDriveQueryInformationRequest, ServerDriveSetInformationRequest,
                 ServerDriveQueryVolumeInformationRequest, ServerDriveQueryDirectoryRequest,
                 ServerDriveNotifyChangeDirectoryRequest, DeviceControlRequest<std::uint32_t>,
                 ServerDriveLockControlRequest>;

// The decoded request for a filesystem device.
struct ServerDriveIoRequest {
    ServerDriveIoRequestValue value;

    template <class T>
        requires std::is_constructible_v<ServerDriveIoRequestValue, T&&>
    ServerDriveIoRequest(T&& v)  // NOLINT(google-explicit-constructor)
        : value(std::forward<T>(v)) {}
    // The request T made where it stays (no temporary to move in).
    template <class T, class... Args>
    explicit ServerDriveIoRequest(std::in_place_type_t<T> type, Args&&... args)
        : value(type, std::forward<Args>(args)...) {}

    // Decodes the record of `header`'s function from the cursor at byte 24. Errors:
    //  - unknown major function: InvalidField "MajorFunction" / "unsupported value", "try_from";
    //  - set volume information: UnsupportedValue "MajorFunction" ("SetVolumeInformation"),
    //    context "ServerDriveIoRequest::decode";
    //  - directory control with a minor other than 1 or 2: InvalidField "MinorFunction" /
    //    "invalid value", context "ServerDriveIoRequest::decode";
    //  - a short record, a bad information level or bad UTF-16 text: the record's error.
    // Every length read from the wire is checked against the bytes left before any copy. A
    // write request's data is a view into `src`'s bytes, valid as long as they are.
    [[nodiscard]] static std::expected<ServerDriveIoRequest, core::DecodeError> decode(
        const DeviceIoRequest& header, core::ReadCursor& src);

    [[nodiscard]] const DeviceIoRequest& header() const noexcept;
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    bool operator==(const ServerDriveIoRequest&) const = default;
};

}  // namespace tessel::rdpdr
