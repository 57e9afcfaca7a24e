// The PDUs of the drdynvc static channel. Every PDU starts with one byte: cbId (bits 0-1, the
// size of the channel ID: 1, 2 or 4 bytes), Sp (bits 2-3, a per-command field) and Cmd (bits
// 4-7). Outgoing PDUs use the smallest channel ID field that holds the ID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::dvc {

enum class Cmd : std::uint8_t {
    Create = 0x1,
    DataFirst = 0x2,
    Data = 0x3,
    Close = 0x4,
    Capability = 0x5,
    DataFirstCompressed = 0x6,
    DataCompressed = 0x7,
    SoftSyncRequest = 0x8,
    SoftSyncResponse = 0x9,
};

// Largest PDU on the drdynvc channel, header included.
inline constexpr std::size_t MAX_PDU_SIZE = 1600;
// Creation status the client answers for a channel nobody listens on.
inline constexpr std::int32_t CREATION_STATUS_NO_LISTENER = static_cast<std::int32_t>(0xC0000001);
inline constexpr std::int32_t CREATION_STATUS_OK = 0;

// Size in bytes of the channel ID field for an ID, and the cbId code for it.
[[nodiscard]] std::size_t channel_id_size(std::uint32_t id) noexcept;

struct CapabilitiesRequest {  // server to client
    std::uint16_t version = 1;
    std::array<std::uint16_t, 4> priority_charges{};  // versions 2 and 3 only
    [[nodiscard]] std::size_t size() const noexcept { return version >= 2 ? 12 : 4; }
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_CAPS_REQ"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const CapabilitiesRequest&) const = default;
};
struct CapabilitiesResponse {  // client to server
    std::uint16_t version = 1;
    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_CAPS_RSP"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const CapabilitiesResponse&) const = default;
};
struct CreateRequest {  // server to client
    std::uint32_t channel_id = 0;
    std::uint8_t priority = 0;
    std::string channel_name;
    [[nodiscard]] std::size_t size() const noexcept {
        return 1 + channel_id_size(channel_id) + channel_name.size() + 1;
    }
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_CREATE_REQ"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const CreateRequest&) const = default;
};
struct CreateResponse {  // client to server
    std::uint32_t channel_id = 0;
    std::int32_t creation_status = CREATION_STATUS_OK;
    [[nodiscard]] std::size_t size() const noexcept { return 1 + channel_id_size(channel_id) + 4; }
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_CREATE_RSP"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const CreateResponse&) const = default;
};
// The first chunk of a message longer than one PDU; `data` is owned.
struct DataFirst {
    std::uint32_t channel_id = 0;
    std::uint32_t total_length = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_DATA_FIRST"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const DataFirst&) const = default;
};
struct Data {
    std::uint32_t channel_id = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] std::size_t size() const noexcept {
        return 1 + channel_id_size(channel_id) + data.size();
    }
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_DATA"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const Data&) const = default;
};
struct Close {  // either direction
    std::uint32_t channel_id = 0;
    [[nodiscard]] std::size_t size() const noexcept { return 1 + channel_id_size(channel_id); }
    [[nodiscard]] std::string_view name() const noexcept { return "DYNVC_CLOSE"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const Close&) const = default;
};
// Commands this client never asks for (compression, soft sync): recognised so that they can
// be refused by name.
struct Unsupported {
    Cmd cmd = Cmd::SoftSyncRequest;
    bool operator==(const Unsupported&) const = default;
};

// A PDU received from the server. Data views are copied into the values (a PDU is at most
// MAX_PDU_SIZE bytes).
using ServerPdu =
    std::variant<CapabilitiesRequest, CreateRequest, DataFirst, Data, Close, Unsupported>;

// Reads one server PDU (the whole of a drdynvc channel message). Errors: an unknown command
// (unexpected message type), a cbId or Sp of 3 where the field must be 0 to 2 (invalid field
// "cbId" / "Sp"), a create request whose name is not NUL-terminated (invalid field
// "ChannelName"), and short input.
[[nodiscard]] std::expected<ServerPdu, core::DecodeError> decode_server_pdu(core::ReadCursor& src);

}  // namespace tessel::dvc
