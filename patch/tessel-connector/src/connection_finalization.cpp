// Connection finalization state machine (see the header).
#include "tessel/connector/connection_finalization.hpp"

#include "tessel/connector/log.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/error_info.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::connector {

namespace rdp = pdu::rdp;
using State = ConnectionFinalizationState;

std::string_view ConnectionFinalizationSequence::state_name() const noexcept {
    switch (state_) {
        case State::Consumed:
            return "Consumed";
        case State::SendSynchronize:
            return "SendSynchronize";
        case State::SendControlCooperate:
            return "SendControlCooperate";
        case State::SendRequestControl:
            return "SendRequestControl";
        case State::SendFontList:
            return "SendFontList";
        case State::WaitForResponse:
            return "WaitForResponse";
        case State::Finished:
            return "Finished";
    }
    return "?";
}

namespace {

// Font List: no fonts, first and last of the list, entry size 4.
constexpr rdp::FontPdu CLIENT_FONT_LIST{0, 0, rdp::FontPdu::FIRST | rdp::FontPdu::LAST, 4};

std::expected<WrittenSize, ConnectionError> send_data(std::uint16_t user, std::uint16_t io,
                                                      std::uint32_t share_id, rdp::ShareDataPdu pdu,
                                                      core::WriteBuf& out) {
    rdp::ShareDataHeader header{
        std::move(pdu), rdp::StreamPriority::Medium, {}, rdp::CompressionType::K8};
    auto n = rdp::encode_share_control(user, io, share_id, std::move(header), out);
    if (!n) return std::unexpected(ConnectionError::from(std::move(n).error()));
    if (*n == 0)
        return std::unexpected(ConnectionError::general("invalid written length (can't be zero)"));
    return WrittenSize::of(*n);
}

enum class Handling { Silent, Warn };

Handling handling_of(const rdp::ShareDataPdu& pdu) {
    switch (pdu.body.index()) {
        case 0:   // Synchronize
        case 4:   // Monitor Layout
        case 5:   // Save Session Info
        case 24:  // Status Info
        case 25:  // Auto-Detect Request
            return Handling::Silent;
        default:
            return Handling::Warn;
    }
}

}  // namespace

std::expected<WrittenSize, ConnectionError> ConnectionFinalizationSequence::step(
    core::Bytes input, core::WriteBuf& output) {
    const State state = std::exchange(state_, State::Consumed);
    std::expected<WrittenSize, ConnectionError> r = WrittenSize::nothing();
    State next = State::Consumed;
    switch (state) {
        case State::Consumed:
            return std::unexpected(ConnectionError::general(
                "connection finalization sequence state is consumed (this is a bug)"));
        case State::Finished:
            return std::unexpected(ConnectionError::general("finalization already finished"));
        case State::SendSynchronize:
            // The target user is our own user channel.
            r = send_data(user_channel_id_, io_channel_id_, share_id_,
                          rdp::ShareDataPdu{rdp::SynchronizePdu{user_channel_id_}}, output);
            next = State::SendControlCooperate;
            break;
        case State::SendControlCooperate:
            r = send_data(user_channel_id_, io_channel_id_, share_id_,
                          rdp::ShareDataPdu{rdp::ControlPdu{rdp::ControlAction::Cooperate, 0, 0}},
                          output);
            next = State::SendRequestControl;
            break;
        case State::SendRequestControl:
            r = send_data(
                user_channel_id_, io_channel_id_, share_id_,
                rdp::ShareDataPdu{rdp::ControlPdu{rdp::ControlAction::RequestControl, 0, 0}},
                output);
            next = State::SendFontList;
            break;
        case State::SendFontList:
            r = send_data(user_channel_id_, io_channel_id_, share_id_,
                          rdp::ShareDataPdu::font_list(CLIENT_FONT_LIST), output);
            next = State::WaitForResponse;
            break;
        case State::WaitForResponse:
            state_ = State::WaitForResponse;  // receive() decides; reset on error below
            r = receive(input);
            if (!r) state_ = State::Consumed;
            return r;
    }
    if (r) state_ = next;
    return r;
}

std::expected<WrittenSize, ConnectionError> ConnectionFinalizationSequence::receive(
    core::Bytes input) {
    auto ind = decode_send_data_indication(input);
    if (!ind) return std::unexpected(std::move(ind).error());
    core::ReadCursor cur{ind->user_data};
    auto share = rdp::ShareControlHeader::decode(cur);
    if (!share) return std::unexpected(ConnectionError::from(std::move(share).error()));
    const auto* data = std::get_if<rdp::ShareDataHeader>(&share->pdu);
    if (!data) {
        return std::unexpected(ConnectionError::general(
            "received unexpected Share Control Pdu (expected Share Data Header)"));
    }
    const auto& pdu = data->pdu;
    if (pdu.is_font_map()) {
        state_ = State::Finished;
        return WrittenSize::nothing();
    }
    if (const auto* control = std::get_if<rdp::ControlPdu>(&pdu.body)) {
        switch (control->action) {
            case rdp::ControlAction::Cooperate:
                if (control->grant_id != 0 || control->control_id != 0) {
                    log_record(LogLevel::Warn, log_target::CONNECTION_FINALIZATION,
                               "Server Control (Cooperate) has non-zero grant_id or control_id",
                               {{"control_pdu.grant_id", std::to_string(control->grant_id)},
                                {"control_pdu.control_id", std::to_string(control->control_id)},
                                {"user_channel_id", std::to_string(user_channel_id_)}});
                }
                return WrittenSize::nothing();
            case rdp::ControlAction::GrantedControl:
                if (control->grant_id != user_channel_id_) {
                    log_record(LogLevel::Warn, log_target::CONNECTION_FINALIZATION,
                               "Server Control (Granted Control) had invalid grant_id, expected " +
                                   std::to_string(user_channel_id_) + ", but got " +
                                   std::to_string(control->grant_id));
                }
                if (control->control_id != pdu::mcs::SERVER_CHANNEL_ID) {
                    log_record(
                        LogLevel::Warn, log_target::CONNECTION_FINALIZATION,
                        "Server Control (Granted Control) had invalid control_id, expected " +
                            std::to_string(pdu::mcs::SERVER_CHANNEL_ID) + ", but got " +
                            std::to_string(control->control_id));
                }
                return WrittenSize::nothing();
            default:
                return std::unexpected(ConnectionError::general("unexpected control action"));
        }
    }
    if (const auto* err = std::get_if<rdp::ServerSetErrorInfoPdu>(&pdu.body)) {
        if (err->error_info == rdp::ErrorInfo::NONE) return WrittenSize::nothing();
        return std::unexpected(ConnectionError::reason(
            "ServerSetErrorInfo",
            "server returned error info: " + rdp::ErrorInfo::description(err->error_info)));
    }
    if (handling_of(pdu) == Handling::Warn) {
        log_record(LogLevel::Warn, log_target::CONNECTION_FINALIZATION,
                   "Unexpected ShareDataPdu during connection finalization; ignoring to match "
                   "FreeRDP's tolerant behavior",
                   {{"pdu", std::string(pdu.name())}});
    }
    return WrittenSize::nothing();
}

}  // namespace tessel::connector
