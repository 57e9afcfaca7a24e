// MCS domain PDUs in aligned PER (T.125): the messages of channel connection, data transfer
// and disconnection. Each message type encodes and decodes on its own (its decoder refuses
// another choice with UnexpectedMessageType naming the type), and McsMessage decodes any of
// them. Carried in a Data TPDU: X224<AttachUserConfirm>, X224<McsMessage>, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::mcs {

// User and channel IDs are PER integers with this lower bound.
inline constexpr std::uint16_t BASE_CHANNEL_ID = 1001;
// The channel ID a server uses as its own user ID in activation PDUs.
inline constexpr std::uint16_t SERVER_CHANNEL_ID = 1002;

enum class DomainMcsPdu : std::uint8_t {
    ErectDomainRequest = 1,
    DisconnectProviderUltimatum = 8,
    AttachUserRequest = 10,
    AttachUserConfirm = 11,
    ChannelJoinRequest = 14,
    ChannelJoinConfirm = 15,
    SendDataRequest = 25,
    SendDataIndication = 26,
};

// Result enumeration of the confirms; rt-successful is 0.
inline constexpr std::uint8_t RESULT_SUCCESSFUL = 0;
// T.125 name of a result ("rt-successful", "rt-not-admitted", ...); "unknown" above 15.
[[nodiscard]] std::string_view result_name(std::uint8_t result) noexcept;

struct ErectDomainPdu {
    std::uint32_t sub_height = 0;
    std::uint32_t sub_interval = 0;
    static constexpr std::string_view NAME = "ErectDomainPdu";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ErectDomainPdu, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ErectDomainPdu&) const = default;
};

enum class DisconnectReason : std::uint8_t {
    DomainDisconnected = 0,
    ProviderInitiated = 1,
    TokenPurged = 2,
    UserRequested = 3,
    ChannelPurged = 4,
};
// "DomainDisconnected", "ProviderInitiated", "TokenPurged", "UserRequested", "ChannelPurged".
[[nodiscard]] std::string_view to_string(DisconnectReason reason) noexcept;

struct DisconnectProviderUltimatum {
    DisconnectReason reason = DisconnectReason::UserRequested;
    static constexpr std::string_view NAME = "DisconnectProviderUltimatum";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept { return 2; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<DisconnectProviderUltimatum, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const DisconnectProviderUltimatum&) const = default;
};

struct AttachUserRequest {
    static constexpr std::string_view NAME = "AttachUserRequest";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept { return 1; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<AttachUserRequest, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const AttachUserRequest&) const = default;
};

// The caller must check `result` (RESULT_SUCCESSFUL); the decoder only checks its range.
struct AttachUserConfirm {
    std::uint8_t result = RESULT_SUCCESSFUL;
    std::uint16_t initiator_id = 0;  // the user channel ID
    static constexpr std::string_view NAME = "AttachUserConfirm";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<AttachUserConfirm, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const AttachUserConfirm&) const = default;
};

struct ChannelJoinRequest {
    std::uint16_t initiator_id = 0;
    std::uint16_t channel_id = 0;
    static constexpr std::string_view NAME = "ChannelJoinRequest";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept { return 5; }
    // An initiator of 1000 or below: InvalidField "initiator".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ChannelJoinRequest, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ChannelJoinRequest&) const = default;
};

// The caller must check `result` (RESULT_SUCCESSFUL); the decoder only checks its range.
struct ChannelJoinConfirm {
    std::uint8_t result = RESULT_SUCCESSFUL;
    std::uint16_t initiator_id = 0;
    std::uint16_t requested_channel_id = 0;
    std::uint16_t channel_id = 0;  // required here: a confirm without it fails ("channelId")
    static constexpr std::string_view NAME = "ChannelJoinConfirm";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept { return 8; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ChannelJoinConfirm, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ChannelJoinConfirm&) const = default;
};

// Send Data Request (client to server) and Indication (server to client). `user_data` is a
// view: into the input frame after decoding, into the caller's bytes when encoding.
template <DomainMcsPdu Kind>
struct SendData {
    std::uint16_t initiator_id = 0;
    std::uint16_t channel_id = 0;
    core::Bytes user_data;

    static constexpr std::string_view NAME =
        Kind == DomainMcsPdu::SendDataRequest ? "SendDataRequest" : "SendDataIndication";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept;
    // Initiator of 1000 or below: InvalidField "initiator"; user data over 32,767 bytes:
    // InvalidField "userDataLength" ("too many elements").
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // A user data length above what the frame holds: InvalidField "userDataLength",
    // "inconsistent with user data size advertised in TPDU". Bytes after the user data are
    // left in the cursor.
    [[nodiscard]] static std::expected<SendData, core::DecodeError> decode(core::ReadCursor& src);
};
using SendDataRequest = SendData<DomainMcsPdu::SendDataRequest>;
using SendDataIndication = SendData<DomainMcsPdu::SendDataIndication>;

// Any domain PDU of the list above. The choice is the first byte shifted right by 2; any
// other choice is InvalidField "domain-mcspdu", "unexpected application tag for CHOICE"
// (context "McsMessage").
struct McsMessage {
    std::variant<ErectDomainPdu, AttachUserRequest, AttachUserConfirm, ChannelJoinRequest,
                 ChannelJoinConfirm, SendDataRequest, SendDataIndication,
                 DisconnectProviderUltimatum>
        msg;

    static constexpr std::string_view NAME = "McsMessage";
    [[nodiscard]] std::string_view name() const noexcept { return NAME; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<McsMessage, core::DecodeError> decode(core::ReadCursor& src);
};

}  // namespace tessel::pdu::mcs
