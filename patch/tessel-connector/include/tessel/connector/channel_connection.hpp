// Channel connection: MCS Erect Domain, Attach User and Channel Join, as a state machine
// without I/O.
//
//   client                               server
//   Erect Domain Request  ------------->
//   Attach User Request   ------------->
//                         <-------------  Attach User Confirm (user channel ID)
//   Channel Join Request x N ---------->          (skipped when the server allows it)
//                         <-------------  Channel Join Confirm x N (any order)
//
// Every confirm's result code is checked: a refusal fails the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "tessel/connector/config.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/core/write_buf.hpp"

namespace tessel::connector {

enum class ChannelConnectionStateKind {
    Consumed,
    SendErectDomainRequest,
    SendAttachUserRequest,
    WaitAttachUserConfirm,
    SendChannelJoinRequest,
    WaitChannelJoinConfirm,
    AllJoined,
};

class ChannelConnectionSequence {
  public:
    // Joins every server channel ID plus the I/O channel (and, once known, the user channel).
    ChannelConnectionSequence(std::uint16_t io_channel_id,
                              std::span<const std::uint16_t> server_channel_ids);
    // For a server that allows the client to skip channel joins.
    [[nodiscard]] static ChannelConnectionSequence skip_joins();

    // One step: the send states write and ignore `input`; the wait states read one frame.
    // Errors leave the sequence Consumed.
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> step(core::Bytes input,
                                                                   core::WriteBuf& output);
    [[nodiscard]] const PduSizeHint* next_frame_hint() const noexcept;

    [[nodiscard]] ChannelConnectionStateKind state() const noexcept { return state_; }
    [[nodiscard]] std::string_view state_name() const noexcept;
    // The user channel ID once the attach user confirm arrived.
    [[nodiscard]] std::optional<std::uint16_t> user_channel_id() const noexcept { return user_; }
    // The channels still to be joined (to be confirmed in WaitChannelJoinConfirm).
    [[nodiscard]] const std::optional<std::set<std::uint16_t>>& pending_channel_ids()
        const noexcept {
        return channels_;
    }
    // "SendErectDomainRequest", "WaitChannelJoinConfirm { user_channel_id: 1007,
    // remaining_channel_ids: {1003, 1007} }", ...
    [[nodiscard]] std::string debug_string() const;

  private:
    ChannelConnectionSequence() = default;

    ChannelConnectionStateKind state_ = ChannelConnectionStateKind::SendErectDomainRequest;
    std::optional<std::set<std::uint16_t>> channels_;
    std::optional<std::uint16_t> user_;
};

// "{1003, 1007}"
[[nodiscard]] std::string channel_set_text(const std::set<std::uint16_t>& ids);

}  // namespace tessel::connector
