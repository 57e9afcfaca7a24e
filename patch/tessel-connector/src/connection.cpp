// The connection sequence state machine (see the header for the exchange and calling order).
#include "tessel/connector/connection.hpp"

#include <cstdio>
#include <cstdlib>

#include "tessel/connector/client_settings.hpp"
#include "tessel/connector/log.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/gcc/server_blocks.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::connector {

namespace nego = pdu::nego;
using nego::SecurityProtocol;

namespace {

[[noreturn]] void caller_bug(const char* what) noexcept {
    std::fprintf(stderr, "tessel_connector: %s\n", what);
    std::abort();
}

ConnectionError zero_written() {
    return ConnectionError::general("invalid written length (can't be zero)");
}

std::expected<WrittenSize, ConnectionError> written(
    std::expected<std::size_t, core::EncodeError> n) {
    if (!n) return std::unexpected(ConnectionError::from(std::move(n).error()));
    if (*n == 0) return std::unexpected(zero_written());
    return WrittenSize::of(*n);
}

}  // namespace

ConnectionSequence::ConnectionSequence(Config config, std::string client_address,
                                       svc::StaticChannelSet static_channels)
    : config_(std::move(config)),
      client_address_(std::move(client_address)),
      static_channels_(std::move(static_channels)) {}

std::string_view ConnectionSequence::state_name() const noexcept {
    static constexpr std::string_view names[] = {"Consumed",
                                                 "ConnectionInitiationSendRequest",
                                                 "ConnectionInitiationWaitResponse",
                                                 "EnhancedSecurityUpgrade",
                                                 "Credssp",
                                                 "BasicSettingsExchangeSendInitial",
                                                 "BasicSettingsExchangeWaitResponse",
                                                 "ChannelConnection",
                                                 "SecureSettingsExchange",
                                                 "ConnectTimeAutoDetection",
                                                 "LicensingExchange",
                                                 "MultitransportBootstrapping",
                                                 "",
                                                 "",
                                                 "Connected"};
    if (const auto* s = std::get_if<seq::CapabilitiesExchange>(&state_)) {
        return s->connection_activation.state_name();
    }
    if (const auto* s = std::get_if<seq::ConnectionFinalization>(&state_)) {
        return s->connection_activation.state_name();
    }
    return names[state_.index()];
}

const PduSizeHint* ConnectionSequence::next_frame_hint() const noexcept {
    return std::visit(
        [](const auto& s) -> const PduSizeHint* {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, seq::ConnectionInitiationWaitConfirm> ||
                          std::is_same_v<S, seq::BasicSettingsExchangeWaitResponse>) {
                return &X224_HINT;
            } else if constexpr (std::is_same_v<S, seq::ChannelConnection>) {
                return s.channel_connection.next_frame_hint();
            } else if constexpr (std::is_same_v<S, seq::LicensingExchange>) {
                return s.license_exchange.next_frame_hint();
            } else if constexpr (std::is_same_v<S, seq::CapabilitiesExchange> ||
                                 std::is_same_v<S, seq::ConnectionFinalization>) {
                return s.connection_activation.next_frame_hint();
            } else {
                return nullptr;
            }
        },
        state_);
}

void ConnectionSequence::security_upgrade_done() {
    if (!should_perform_security_upgrade()) {
        caller_bug("assertion failed: self.should_perform_security_upgrade()");
    }
    core::WriteBuf scratch;
    if (!step({}, scratch)) caller_bug("transition to next state");
}

void ConnectionSequence::finish_credssp() {
    if (!should_perform_credssp()) caller_bug("assertion failed: self.should_perform_credssp()");
    core::WriteBuf scratch;
    auto r = step({}, scratch);
    if (!r) caller_bug("transition to next state");
    if (!r->is_nothing()) caller_bug("CredSSP completion must not write anything");
}

std::optional<ConnectionResult> ConnectionSequence::take_result() {
    auto* c = std::get_if<seq::Connected>(&state_);
    if (!c) return std::nullopt;
    ConnectionResult r = std::move(c->result);
    state_ = seq::Consumed{};
    return r;
}

ConnectionSequence::Step ConnectionSequence::step(core::Bytes input, core::WriteBuf& output) {
    if (credentials_in_output_ && output.is_empty()) {
        // The Client Info has been sent and the buffer cleared: zero every byte it held.
        output.wipe();
        credentials_in_output_ = false;
    }
    ConnectionSequenceState state = std::exchange(state_, seq::Consumed{});
    return step_state(std::move(state), input, output);
}

ConnectionSequence::Step ConnectionSequence::step_state(ConnectionSequenceState state,
                                                        core::Bytes input, core::WriteBuf& output) {
    switch (state.index()) {
        case 0:
            return std::unexpected(
                ConnectionError::general("connector sequence state is consumed (this is a bug)"));
        case 1:
            return send_connection_request(output);
        case 2:
            return receive_connection_confirm(std::get<2>(state).requested_protocol, input);
        case 3: {
            const auto selected = std::get<3>(state).selected_protocol;
            if (selected.contains_any(SecurityProtocol::HYBRID | SecurityProtocol::HYBRID_EX)) {
                state_ = seq::Credssp{selected};
            } else {
                state_ = seq::BasicSettingsExchangeSendInitial{selected};
            }
            return WrittenSize::nothing();
        }
        case 4:
            state_ = seq::BasicSettingsExchangeSendInitial{std::get<4>(state).selected_protocol};
            return WrittenSize::nothing();
        case 5:
            return send_connect_initial(std::get<5>(state).selected_protocol, output);
        case 6:
            return receive_connect_response(std::get<6>(state).connect_initial, input);
        case 7: {
            auto& s = std::get<7>(state);
            auto r = s.channel_connection.step(input, output);
            if (!r) return r;
            if (s.channel_connection.state() == ChannelConnectionStateKind::AllJoined) {
                const std::uint16_t user = *s.channel_connection.user_channel_id();
                static_channels_.set_user_channel_id(user);
                state_ = seq::SecureSettingsExchange{s.io_channel_id, user};
            } else {
                state_ = std::move(s);
            }
            return r;
        }
        case 8: {
            const auto s = std::get<8>(state);
            const pdu::rdp::ClientInfoPdu info = build_client_info(config_, client_address_);
            auto r = written(
                pdu::rdp::encode_client_info(s.user_channel_id, s.io_channel_id, info, output));
            if (!r) return r;
            credentials_in_output_ = true;
            // Nothing after the Client Info sends the password or PIN again.
            config_.credentials.forget_secrets();
            state_ = seq::ConnectTimeAutoDetection{s.io_channel_id, s.user_channel_id};
            return r;
        }
        case 9: {
            const auto s = std::get<9>(state);
            state_ = seq::LicensingExchange{
                s.io_channel_id, s.user_channel_id,
                LicenseExchangeSequence{
                    s.io_channel_id, std::string(config_.credentials.username()), config_.domain,
                    config_.hardware_id.value_or(std::array<std::uint32_t, 4>{}),
                    config_.license_cache}};
            return WrittenSize::nothing();
        }
        case 10: {
            auto& s = std::get<10>(state);
            auto r = s.license_exchange.step(input, output);
            if (!r) return r;
            if (s.license_exchange.state() == LicenseExchangeStateKind::LicenseExchanged) {
                state_ = seq::MultitransportBootstrapping{s.io_channel_id, s.user_channel_id};
            } else {
                state_ = std::move(s);
            }
            return r;
        }
        case 11: {
            const auto s = std::get<11>(state);
            state_ = seq::CapabilitiesExchange{
                ConnectionActivationSequence{config_.clone(), s.io_channel_id, s.user_channel_id}};
            return WrittenSize::nothing();
        }
        case 12: {
            auto& s = std::get<12>(state);
            auto r = s.connection_activation.step(input, output);
            if (!r) return r;
            if (s.connection_activation.state() !=
                ConnectionActivationStateKind::ConnectionFinalization) {
                return std::unexpected(ConnectionError::general("invalid state (this is a bug)"));
            }
            state_ = seq::ConnectionFinalization{std::move(s.connection_activation)};
            return r;
        }
        case 13: {
            auto& s = std::get<13>(state);
            auto r = s.connection_activation.step(input, output);
            if (!r) return r;
            if (const auto& f = s.connection_activation.finalized()) {
                ConnectionResult result{f->io_channel_id,
                                        f->user_channel_id,
                                        f->share_id,
                                        std::exchange(static_channels_, svc::StaticChannelSet{}),
                                        f->desktop_size,
                                        f->enable_server_pointer,
                                        f->pointer_software_rendering,
                                        std::move(s.connection_activation),
                                        config_.compression_type};
                state_ = seq::Connected{std::move(result)};
            } else {
                state_ = std::move(s);
            }
            return r;
        }
        case 14:
            return std::unexpected(ConnectionError::general("already connected"));
    }
    return std::unexpected(ConnectionError::general("invalid state (this is a bug)"));
}

ConnectionSequence::Step ConnectionSequence::send_connection_request(core::WriteBuf& output) {
    std::uint32_t requested = 0;
    if (config_.enable_tls) requested |= SecurityProtocol::SSL;
    if (config_.enable_credssp) requested |= SecurityProtocol::HYBRID | SecurityProtocol::HYBRID_EX;
    if (requested == 0) {
        return std::unexpected(
            ConnectionError::reason("Initiation", "standard RDP security is not supported"));
    }
    nego::ConnectionRequest req;
    if (config_.request_data) {
        req.nego_data = *config_.request_data;
    } else if (const auto* up = config_.credentials.username_password()) {
        req.nego_data = nego::Cookie{up->username};
    }
    req.protocol = SecurityProtocol{requested};
    auto r =
        written(core::encode_buf(pdu::x224::X224<nego::ConnectionRequest>{std::move(req)}, output));
    if (!r) return r;
    state_ = seq::ConnectionInitiationWaitConfirm{SecurityProtocol{requested}};
    return r;
}

ConnectionSequence::Step ConnectionSequence::receive_connection_confirm(SecurityProtocol requested,
                                                                        core::Bytes input) {
    auto cc = core::decode<pdu::x224::X224<nego::ConnectionConfirm>>(input);
    if (!cc) return std::unexpected(ConnectionError::from(std::move(cc).error()));
    if (const auto* failure = std::get_if<nego::NegFailure>(&cc->pdu.result)) {
        log_record(LogLevel::Error, log_target::CONNECTION, "Received connection failure code",
                   {{"code", std::to_string(failure->code)}});
        return std::unexpected(ConnectionError::negotiation("negotiation failure",
                                                            NegotiationFailure{{failure->code}}));
    }
    const auto& rsp = std::get<nego::NegResponse>(cc->pdu.result);
    log_record(LogLevel::Info, log_target::CONNECTION, "Server confirmed connection",
               {{"selected_protocol", rsp.protocol.to_string()}, {"flags", rsp.flags.to_string()}});
    if (!rsp.protocol.contains_any(requested.bits)) {
        return std::unexpected(ConnectionError::reason(
            "Initiation", "client advertised " + requested.to_string() + ", but server selected " +
                              rsp.protocol.to_string()));
    }
    selected_ = rsp.protocol;
    state_ = seq::EnhancedSecurityUpgrade{rsp.protocol};
    return WrittenSize::nothing();
}

ConnectionSequence::Step ConnectionSequence::send_connect_initial(SecurityProtocol selected,
                                                                  core::WriteBuf& output) {
    auto blocks = build_client_gcc_blocks(config_, selected.bits, static_channels_);
    if (!blocks) return std::unexpected(std::move(blocks).error());
    auto ci = build_connect_initial(std::move(*blocks));
    if (!ci) return std::unexpected(std::move(ci).error());
    pdu::x224::X224<pdu::mcs::ConnectInitial> frame{std::move(*ci)};
    auto r = written(core::encode_buf(frame, output));
    if (!r) return r;
    state_ = seq::BasicSettingsExchangeWaitResponse{std::move(frame.pdu)};
    return r;
}

ConnectionSequence::Step ConnectionSequence::receive_connect_response(
    const pdu::mcs::ConnectInitial& sent, core::Bytes input) {
    auto rsp = core::decode<pdu::x224::X224<pdu::mcs::ConnectResponse>>(input);
    if (!rsp) return std::unexpected(ConnectionError::from(std::move(rsp).error()));
    const auto& blocks = rsp->pdu.conference_create_response.gcc_blocks;
    const auto& client_security = sent.conference_create_request.gcc_blocks().security;
    if (client_security.encryption_methods == 0 && client_security.ext_encryption_methods == 0 &&
        !blocks.security.is_no_security()) {
        return std::unexpected(ConnectionError::general("can't satisfy server security settings"));
    }
    if (blocks.message_channel) {
        log_record(LogLevel::Warn, log_target::CONNECTION,
                   "Unexpected ServerMessageChannelData GCC block (not supported)");
    }
    if (blocks.multi_transport_channel) {
        log_record(LogLevel::Warn, log_target::CONNECTION,
                   "Unexpected MultiTransportChannelData GCC block (not supported)");
    }
    const auto& ids = blocks.network.channel_ids;
    static_channels_.attach_channel_ids(ids);
    const std::uint16_t io = blocks.network.io_channel;
    const bool skip = blocks.core.early_capability_flags &&
                      (*blocks.core.early_capability_flags &
                       pdu::gcc::ServerEarlyCapabilityFlags::SKIP_CHANNELJOIN_SUPPORTED) != 0;
    state_ = seq::ChannelConnection{
        io, skip ? ChannelConnectionSequence::skip_joins() : ChannelConnectionSequence{io, ids}};
    return WrittenSize::nothing();
}

}  // namespace tessel::connector
