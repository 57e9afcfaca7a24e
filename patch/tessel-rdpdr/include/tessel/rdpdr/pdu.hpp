// Every message of the device-redirection channel as one value of RdpdrPdu: the client's
// messages encode with an exact size(); the server's messages decode from the channel
// payload. Layouts are little-endian, sizes include the 4-byte shared header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/devices.hpp"
#include "tessel/rdpdr/header.hpp"
#include "tessel/rdpdr/io_request.hpp"
#include "tessel/rdpdr/io_response.hpp"

namespace tessel::rdpdr {

// The version the client announces, whatever the server's.
inline constexpr std::uint16_t CLIENT_VERSION_MAJOR = 1;
inline constexpr std::uint16_t CLIENT_VERSION_MINOR = 12;
// Servers at or below this minor version get no display name with a byte of 0x80 or above.
inline constexpr std::uint16_t MAX_MINOR_VERSION_WITHOUT_UNICODE_NAMES = 12;

enum class VersionAndIdPduKind : std::uint8_t {
    ServerAnnounceRequest,  // PAKID_CORE_SERVER_ANNOUNCE
    ClientAnnounceReply,    // PAKID_CORE_CLIENTID_CONFIRM, from the client
    ServerClientIdConfirm,  // PAKID_CORE_CLIENTID_CONFIRM, from the server
};

struct VersionAndIdPdu {
    std::uint16_t version_major = 0;
    std::uint16_t version_minor = 0;
    std::uint32_t client_id = 0;
    VersionAndIdPduKind kind = VersionAndIdPduKind::ClientAnnounceReply;
    bool operator==(const VersionAndIdPdu&) const = default;
};

struct ClientNameRequest {
    enum class Encoding : std::uint8_t { Ascii, Unicode };
    std::string computer_name;
    Encoding encoding = Encoding::Unicode;
    bool operator==(const ClientNameRequest&) const = default;
};

enum class CoreCapabilityKind : std::uint8_t {
    ServerCoreCapabilityRequest,
    ClientCoreCapabilityResponse
};

struct CoreCapability {
    std::vector<CapabilityMessage> capabilities;
    CoreCapabilityKind kind = CoreCapabilityKind::ClientCoreCapabilityResponse;
    bool operator==(const CoreCapability&) const = default;
};

struct ClientDeviceListAnnounce {
    std::vector<DeviceAnnounceHeader> device_list;
    bool operator==(const ClientDeviceListAnnounce&) const = default;
};

struct ClientDeviceListRemove {
    std::vector<std::uint32_t> device_ids;
    bool operator==(const ClientDeviceListRemove&) const = default;
};

struct ServerDeviceAnnounceResponse {
    std::uint32_t device_id = 0;
    std::uint32_t result_code = 0;  // 0: accepted (STATUS_SUCCESS)
    bool operator==(const ServerDeviceAnnounceResponse&) const = default;
};

struct UserLoggedon {
    bool operator==(const UserLoggedon&) const = default;
};

// A completion with four zero bytes and no device, completion id or status.
struct EmptyResponse {
    bool operator==(const EmptyResponse&) const = default;
};

using RdpdrPduValue =
    std::variant<VersionAndIdPdu, ClientNameRequest, CoreCapability, ClientDeviceListAnnounce,
                 ClientDeviceListRemove, ServerDeviceAnnounceResponse, DeviceIoRequest,
                 DeviceControlResponse, DeviceCreateResponse, ClientDriveQueryInformationResponse,
                 DeviceCloseResponse, ClientDriveQueryDirectoryResponse,
                 ClientDriveQueryVolumeInformationResponse, DeviceReadResponse, DeviceWriteResponse,
                 ClientDriveSetInformationResponse, UserLoggedon, EmptyResponse,
                 ClientDriveLockControlResponse, DeviceIoCompletion>;

struct RdpdrPdu {
    RdpdrPduValue value;

    template <class T>
        requires std::is_constructible_v<RdpdrPduValue, T&&>
    RdpdrPdu(T&& v)  // NOLINT(google-explicit-constructor): a PDU is its value
        : value(std::forward<T>(v)) {}
    // The value T made where it stays, from its fields (no temporary to move in).
    template <class T, class... Args>
    explicit RdpdrPdu(std::in_place_type_t<T> type, Args&&... args)
        : value(type, std::forward<Args>(args)...) {}

    // Decodes one server message from the start of the channel payload. For a device I/O
    // request only the 20-byte header is read: the cursor is left at byte 24, where the
    // request's record starts. Trailing bytes of every other message are ignored. Errors:
    // the shared header's; a client-only packet id (UnsupportedValue "PacketId" with the
    // packet id's name, context "RdpdrPdu"); a short body (NotEnoughBytes named by the PDU).
    [[nodiscard]] static std::expected<RdpdrPdu, core::DecodeError> decode(core::ReadCursor& src);

    // Exact encoded size, header included; counts text without converting it.
    [[nodiscard]] std::size_t size() const;
    // Writes exactly size() bytes, but for a read response whose data is read in place
    // (DeviceReadResponse::in_place) and yields fewer bytes than planned: that one writes
    // fewer, as its Length says, and the cursor's position tells how many. Every body but the
    // device list announce, the device list remove and EmptyResponse is checked for room as a
    // whole before any body byte is written; those three use checked writes field by field,
    // so nothing is written past the cursor's end either way.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::string_view name() const noexcept;
    [[nodiscard]] PacketId packet_id() const noexcept;

    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    bool operator==(const RdpdrPdu&) const = default;
};

// The client's announce reply: version 1.12 and the server's client id.
[[nodiscard]] VersionAndIdPdu client_announce_reply(std::uint32_t client_id);

// The answer to a request whose header decoded but whose record did not (an unknown major
// function or information class, set volume information, a short body): STATUS_NOT_SUPPORTED
// for its device and completion id, in the response shape of its major function (with no
// payload), so that the server's request completes instead of waiting for ever.
[[nodiscard]] RdpdrPdu not_supported_response(const DeviceIoRequest& request);

}  // namespace tessel::rdpdr
