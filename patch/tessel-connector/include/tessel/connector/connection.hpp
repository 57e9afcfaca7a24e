// The client connection sequence from the X.224 Connection Request to the connected state,
// as an explicit state machine without I/O. The caller owns the socket, the TLS upgrade and
// the CredSSP exchange:
//
//   1. loop: if next_frame_hint() gives a hint, read one whole frame with it and step(frame);
//      otherwise step_without_input(). Send what each step appended to the output buffer.
//      Stop when should_perform_security_upgrade().
//   2. upgrade the transport to TLS, then security_upgrade_done().
//   3. if should_perform_credssp(): run CredSSP, then finish_credssp().
//   4. resume the loop until is_connected(); take_result().
//
//   client                                       server
//   X.224 Connection Request          ---------->
//                                     <----------  X.224 Connection Confirm
//   (TLS upgrade, CredSSP)
//   MCS Connect-Initial (GCC blocks)  ---------->
//                                     <----------  MCS Connect-Response (GCC blocks)
//   channel connection (erect domain, attach user, joins)
//   Client Info                       ---------->
//   licensing                         <--------->
//   capabilities exchange, finalization <------->  Connected
//
// Any error leaves the sequence Consumed: every later step fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tessel/connector/channel_connection.hpp"
#include "tessel/connector/config.hpp"
#include "tessel/connector/connection_activation.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/connector/license_exchange.hpp"
#include "tessel/connector/sequence.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tessel::connector {

struct ConnectionResult {
    std::uint16_t io_channel_id = 0;
    std::uint16_t user_channel_id = 0;
    std::uint32_t share_id = 0;
    svc::StaticChannelSet static_channels;  // with the channel IDs the server assigned
    DesktopSize desktop_size;
    bool enable_server_pointer = false;
    bool pointer_software_rendering = false;
    // Kept so that the session can run it again after a Deactivate All.
    ConnectionActivationSequence connection_activation;
    std::optional<pdu::rdp::CompressionType> compression_type;
};

namespace seq {
struct Consumed {};
struct ConnectionInitiationSendRequest {};
struct ConnectionInitiationWaitConfirm {
    pdu::nego::SecurityProtocol requested_protocol;
};
struct EnhancedSecurityUpgrade {
    pdu::nego::SecurityProtocol selected_protocol;
};
struct Credssp {
    pdu::nego::SecurityProtocol selected_protocol;
};
struct BasicSettingsExchangeSendInitial {
    pdu::nego::SecurityProtocol selected_protocol;
};
struct BasicSettingsExchangeWaitResponse {
    pdu::mcs::ConnectInitial connect_initial;
};
struct ChannelConnection {
    std::uint16_t io_channel_id;
    ChannelConnectionSequence channel_connection;
};
struct SecureSettingsExchange {
    std::uint16_t io_channel_id;
    std::uint16_t user_channel_id;
};
struct ConnectTimeAutoDetection {
    std::uint16_t io_channel_id;
    std::uint16_t user_channel_id;
};
struct LicensingExchange {
    std::uint16_t io_channel_id;
    std::uint16_t user_channel_id;
    LicenseExchangeSequence license_exchange;
};
struct MultitransportBootstrapping {
    std::uint16_t io_channel_id;
    std::uint16_t user_channel_id;
};
struct CapabilitiesExchange {
    ConnectionActivationSequence connection_activation;
};
struct ConnectionFinalization {
    ConnectionActivationSequence connection_activation;
};
struct Connected {
    ConnectionResult result;
};
}  // namespace seq

using ConnectionSequenceState =
    std::variant<seq::Consumed, seq::ConnectionInitiationSendRequest,
                 seq::ConnectionInitiationWaitConfirm, seq::EnhancedSecurityUpgrade, seq::Credssp,
                 seq::BasicSettingsExchangeSendInitial, seq::BasicSettingsExchangeWaitResponse,
                 seq::ChannelConnection, seq::SecureSettingsExchange, seq::ConnectTimeAutoDetection,
                 seq::LicensingExchange, seq::MultitransportBootstrapping,
                 seq::CapabilitiesExchange, seq::ConnectionFinalization, seq::Connected>;

class ConnectionSequence final : public ConnectorSequence {
  public:
    // `client_address` is the IP address of the local end of the TCP connection (IPv4 dotted
    // quad or IPv6 without brackets, no port); it goes into the Client Info.
    ConnectionSequence(Config config, std::string client_address,
                       svc::StaticChannelSet static_channels);

    // One step: `input` is one whole received frame (as cut by next_frame_hint()) or empty.
    // What must be sent is appended to `output` after the bytes it already holds.
    //
    // The Client Info carries the password: the step after it wipes every byte `output` has
    // ever held when the caller has cleared it (filled length 0), so a reused buffer does not
    // keep the credentials. A caller that keeps a buffer of its own wipes it itself when
    // output_carries_credentials() is true. Once the Client Info is written the sequence
    // wipes its own copy of the password or PIN (config().credentials keeps the user name).
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> step(core::Bytes input,
                                                                   core::WriteBuf& output) override;
    // The hint for the next frame, or null when the next step takes no input.
    [[nodiscard]] const PduSizeHint* next_frame_hint() const noexcept override;

    [[nodiscard]] bool should_perform_security_upgrade() const noexcept {
        return std::holds_alternative<seq::EnhancedSecurityUpgrade>(state_);
    }
    [[nodiscard]] bool should_perform_credssp() const noexcept {
        return std::holds_alternative<seq::Credssp>(state_);
    }
    // After the caller's TLS upgrade / CredSSP exchange. Calling either in another state is
    // a bug of the caller and ends the process.
    void security_upgrade_done();
    void finish_credssp();

    [[nodiscard]] bool is_connected() const noexcept {
        return std::holds_alternative<seq::Connected>(state_);
    }
    // The result once connected (the sequence is Consumed afterwards), else none.
    [[nodiscard]] std::optional<ConnectionResult> take_result();

    [[nodiscard]] const ConnectionSequenceState& state() const noexcept { return state_; }
    // The state's name: "ConnectionInitiationWaitResponse" for the wait-confirm state, the
    // activation's own state name in the capabilities and finalization states.
    [[nodiscard]] std::string_view state_name() const noexcept override;
    // The protocol the server selected (after the Connection Confirm).
    [[nodiscard]] std::optional<pdu::nego::SecurityProtocol> selected_protocol() const noexcept {
        return selected_;
    }
    // True right after the step that wrote the Client Info, until the buffer was wiped.
    [[nodiscard]] bool output_carries_credentials() const noexcept {
        return credentials_in_output_;
    }
    [[nodiscard]] const Config& config() const noexcept { return config_; }

  private:
    using Step = std::expected<WrittenSize, ConnectionError>;
    [[nodiscard]] Step step_state(ConnectionSequenceState state, core::Bytes input,
                                  core::WriteBuf& output);
    [[nodiscard]] Step send_connection_request(core::WriteBuf& output);
    [[nodiscard]] Step receive_connection_confirm(pdu::nego::SecurityProtocol requested,
                                                  core::Bytes input);
    [[nodiscard]] Step send_connect_initial(pdu::nego::SecurityProtocol selected,
                                            core::WriteBuf& output);
    [[nodiscard]] Step receive_connect_response(const pdu::mcs::ConnectInitial& sent,
                                                core::Bytes input);

    Config config_;
    std::string client_address_;
    svc::StaticChannelSet static_channels_;
    ConnectionSequenceState state_ = seq::ConnectionInitiationSendRequest{};
    std::optional<pdu::nego::SecurityProtocol> selected_;
    bool credentials_in_output_ = false;
};

}  // namespace tessel::connector
