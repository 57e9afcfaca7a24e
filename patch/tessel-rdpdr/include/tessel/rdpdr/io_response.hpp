// The client's answers to device I/O requests (DR_DEVICE_IOCOMPLETION bodies). Each starts
// with the 12-byte DeviceIoResponse naming the request (device id, completion id) and its
// status. `body_size` and `encode_body` cover what follows the shared header; the whole body
// is checked for room before any of it is written (NotEnoughBytes naming the response).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/information.hpp"
#include "tessel/rdpdr/io_request.hpp"
#include "tessel/rdpdr/status.hpp"

namespace tessel::rdpdr {

struct DeviceIoResponse {
    static constexpr std::size_t SIZE = 12;
    std::uint32_t device_id = 0;
    std::uint32_t completion_id = 0;
    NtStatus io_status = NtStatus::STATUS_SUCCESS;

    // The response header answering `request` with `status`.
    [[nodiscard]] static DeviceIoResponse answering(const DeviceIoRequest& request,
                                                    NtStatus status) noexcept {
        return {request.device_id, request.completion_id, status};
    }
    // NotEnoughBytes "tessel_rdpdr::pdu::efs::DeviceIoResponse::encode".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const DeviceIoResponse&) const = default;
};

struct DeviceCreateResponse {
    DeviceIoResponse device_io_reply;
    std::uint32_t file_id = 0;
    std::uint8_t information = 0;
    [[nodiscard]] std::size_t body_size() const noexcept { return 17; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const DeviceCreateResponse&) const = default;
};

struct DeviceCloseResponse {
    DeviceIoResponse device_io_response;
    [[nodiscard]] std::size_t body_size() const noexcept { return 16; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const DeviceCloseResponse&) const = default;
};

// An allocator whose new elements are left uninitialised: a read buffer is filled by the read
// itself, and zeroing it first would double the work of a large read.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// The data of a read response; resize() leaves the new bytes as they are.
using ReadBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// The data of a read response read while the response is encoded, straight into the message
// (a large read is then not copied once more after the read). The backend that planned the
// read supplies it; encoding the response twice reads twice.
class InPlaceRead {
  public:
    InPlaceRead() = default;
    InPlaceRead(const InPlaceRead&) = delete;
    InPlaceRead& operator=(const InPlaceRead&) = delete;
    virtual ~InPlaceRead() = default;

    // The bytes planned: what the response's size counts.
    [[nodiscard]] virtual std::uint32_t length() const noexcept = 0;
    // Reads at most `into.size()` bytes (the planned length) into `into`: the count read,
    // fewer when the file ended sooner, or the status to answer with instead (no data then).
    [[nodiscard]] virtual std::expected<std::size_t, NtStatus> read_into(
        core::MutBytes into) const = 0;
};

// With `in_place` set the data is read while encoding (read_data is then unused): the
// IoStatus and Length written are those of that read, so the response is shorter than its
// size when the read fails or the file yields fewer bytes than planned.
struct DeviceReadResponse {
    DeviceIoResponse device_io_reply;
    ReadBuffer read_data;
    std::shared_ptr<const InPlaceRead> in_place;
    [[nodiscard]] std::size_t body_size() const noexcept {
        return 16 + (in_place ? in_place->length() : read_data.size());
    }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const DeviceReadResponse&) const = default;
};

struct DeviceWriteResponse {
    DeviceIoResponse device_io_reply;
    std::uint32_t length = 0;  // bytes written
    [[nodiscard]] std::size_t body_size() const noexcept { return 17; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const DeviceWriteResponse&) const = default;
};

// The output payload is any encodable value, shared and immutable (the drive backend sends
// none).
struct DeviceControlResponse {
    DeviceIoResponse header;
    std::shared_ptr<const core::EncodeBox> output_buffer;
    [[nodiscard]] std::size_t body_size() const;
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const DeviceControlResponse& o) const {
        return header == o.header && output_buffer == o.output_buffer;
    }
};

// Without a payload the Length is 0 and nothing follows (20 bytes on the wire).
struct ClientDriveQueryInformationResponse {
    DeviceIoResponse device_io_response;
    std::optional<FileInformationClass> buffer;
    [[nodiscard]] std::size_t body_size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const ClientDriveQueryInformationResponse&) const = default;
};

// Without a payload the Length is 0 and one padding byte follows (21 bytes on the wire).
struct ClientDriveQueryDirectoryResponse {
    DeviceIoResponse device_io_reply;
    std::optional<FileInformationClass> buffer;
    [[nodiscard]] std::size_t body_size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const ClientDriveQueryDirectoryResponse&) const = default;
};

struct ClientDriveQueryVolumeInformationResponse {
    DeviceIoResponse device_io_reply;
    std::optional<FileSystemInformationClass> buffer;
    [[nodiscard]] std::size_t body_size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const ClientDriveQueryVolumeInformationResponse&) const = default;
};

// No padding byte after Length (16 bytes of body).
struct ClientDriveSetInformationResponse {
    DeviceIoResponse device_io_reply;
    std::uint32_t length = 0;

    // The answer to `request`: its Length is the encoded size of the record the request
    // carried. InvalidField "length" / "too many elements" (context
    // "ClientDriveSetInformationResponse") when that size does not fit in 32 bits.
    [[nodiscard]] static std::expected<ClientDriveSetInformationResponse, core::EncodeError>
    answering(const ServerDriveSetInformationRequest& request, NtStatus status);

    [[nodiscard]] std::size_t body_size() const noexcept { return 16; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const ClientDriveSetInformationResponse&) const = default;
};

// The answer to a lock control request: the response header naming the request and 5 bytes
// of padding (DR_DRIVE_LOCK_RSP), so that the server can complete the lock it asked for.
struct ClientDriveLockControlResponse {
    DeviceIoResponse device_io_reply;
    [[nodiscard]] std::size_t body_size() const noexcept { return 17; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const ClientDriveLockControlResponse&) const = default;
};

// A completion for a request whose function has no answer of its own here (an unknown major
// function, set volume information): the response header and a zero 4-byte Length, the
// shape every fixed-size answer shares.
struct DeviceIoCompletion {
    DeviceIoResponse device_io_reply;
    [[nodiscard]] std::size_t body_size() const noexcept { return 16; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst) const;
    bool operator==(const DeviceIoCompletion&) const = default;
};

}  // namespace tessel::rdpdr
