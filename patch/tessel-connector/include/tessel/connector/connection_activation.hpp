// Capabilities exchange and connection finalization, as one state machine without I/O:
//
//   server                                client
//   Demand Active (capability sets) ---->
//                                   <---- Confirm Active (client capability sets)
//                                   <---- Synchronize, Control Cooperate,
//                                         Control Request Control, Font List
//   Synchronize, Control ...        ---->
//   Font Map                        ---->  Finalized
//
// The connection sequence runs it once; after a Server Deactivate All the session runs a
// restart_copy() of the finished sequence again from the Demand Active.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tessel/connector/config.hpp"
#include "tessel/connector/connection_finalization.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/connector/sequence.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"

namespace tessel::connector {

enum class ConnectionActivationStateKind {
    Consumed,
    CapabilitiesExchange,
    ConnectionFinalization,
    Finalized
};

// The fields of a finished activation.
struct FinalizedActivation {
    std::uint16_t io_channel_id = 0;
    std::uint16_t user_channel_id = 0;
    DesktopSize desktop_size;
    std::uint32_t share_id = 0;
    bool enable_server_pointer = false;
    bool pointer_software_rendering = false;
};

class ConnectionActivationSequence final : public ConnectorSequence {
  public:
    // The credentials of `config` are dropped: activation never sends them.
    ConnectionActivationSequence(Config config, std::uint16_t io_channel_id,
                                 std::uint16_t user_channel_id);
    ConnectionActivationSequence(ConnectionActivationSequence&&) noexcept = default;
    ConnectionActivationSequence& operator=(ConnectionActivationSequence&&) noexcept = default;

    // A receiving step reads one frame and returns Nothing; a sending step writes one frame.
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> step(core::Bytes input,
                                                                   core::WriteBuf& output) override;
    [[nodiscard]] const PduSizeHint* next_frame_hint() const noexcept override;

    // A new run from CapabilitiesExchange with the same channel IDs and a fresh copy of the
    // configuration; a Consumed sequence copies as Consumed.
    [[nodiscard]] ConnectionActivationSequence restart_copy() const;

    [[nodiscard]] ConnectionActivationStateKind state() const noexcept { return state_; }
    // "Consumed", "CapabilitiesExchange", "ConnectionFinalization" or "Finalized".
    [[nodiscard]] std::string_view state_name() const noexcept override;
    [[nodiscard]] const std::optional<FinalizedActivation>& finalized() const noexcept {
        return finalized_;
    }
    [[nodiscard]] const ConnectionFinalizationSequence* finalization() const noexcept {
        return finalization_ ? &*finalization_ : nullptr;
    }
    [[nodiscard]] std::uint16_t io_channel_id() const noexcept { return io_channel_id_; }
    [[nodiscard]] std::uint16_t user_channel_id() const noexcept { return user_channel_id_; }
    // Its own copy of the configuration, without credentials.
    [[nodiscard]] const Config& config() const noexcept { return config_; }
    // The desktop size of the running or finished activation.
    [[nodiscard]] DesktopSize desktop_size() const noexcept { return desktop_size_; }

  private:
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> exchange_capabilities(
        core::Bytes input, core::WriteBuf& output);

    ConnectionActivationStateKind state_ = ConnectionActivationStateKind::CapabilitiesExchange;
    Config config_;
    std::uint16_t io_channel_id_;
    std::uint16_t user_channel_id_;
    DesktopSize desktop_size_;
    std::optional<ConnectionFinalizationSequence> finalization_;
    std::optional<FinalizedActivation> finalized_;
};

// The client's capability sets for a Demand Active, in the order they are sent (the
// server's Multifragment Update sets first).
[[nodiscard]] std::vector<pdu::rdp::CapabilitySet> client_capability_sets(
    const Config& config, DesktopSize desktop_size,
    const std::vector<pdu::rdp::CapabilitySet>& server_sets);

}  // namespace tessel::connector
