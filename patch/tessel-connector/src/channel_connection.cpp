// Channel connection state machine (see the header for the exchange).
#include "tessel/connector/channel_connection.hpp"

#include "tessel/connector/log.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::connector {

using State = ChannelConnectionStateKind;

ChannelConnectionSequence::ChannelConnectionSequence(std::uint16_t io_channel_id,
                                                     std::span<const std::uint16_t> ids)
    : channels_(std::set<std::uint16_t>(ids.begin(), ids.end())) {
    channels_->insert(io_channel_id);
}

ChannelConnectionSequence ChannelConnectionSequence::skip_joins() {
    return ChannelConnectionSequence{};
}

std::string channel_set_text(const std::set<std::uint16_t>& ids) {
    std::string out = "{";
    bool first = true;
    for (auto id : ids) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(id);
    }
    out += '}';
    return out;
}

std::string_view ChannelConnectionSequence::state_name() const noexcept {
    switch (state_) {
        case State::Consumed:
            return "Consumed";
        case State::SendErectDomainRequest:
            return "SendErectDomainRequest";
        case State::SendAttachUserRequest:
            return "SendAttachUserRequest";
        case State::WaitAttachUserConfirm:
            return "WaitAttachUserConfirm";
        case State::SendChannelJoinRequest:
            return "SendChannelJoinRequest";
        case State::WaitChannelJoinConfirm:
            return "WaitChannelJoinConfirm";
        case State::AllJoined:
            return "AllJoined";
    }
    return "?";
}

std::string ChannelConnectionSequence::debug_string() const {
    std::string out{state_name()};
    switch (state_) {
        case State::SendChannelJoinRequest:
            out += " { user_channel_id: " + std::to_string(user_.value_or(0)) +
                   ", join_channel_ids: " +
                   channel_set_text(channels_.value_or(std::set<std::uint16_t>{})) + " }";
            break;
        case State::WaitChannelJoinConfirm:
            out += " { user_channel_id: " + std::to_string(user_.value_or(0)) +
                   ", remaining_channel_ids: " +
                   channel_set_text(channels_.value_or(std::set<std::uint16_t>{})) + " }";
            break;
        case State::AllJoined:
            out += " { user_channel_id: " + std::to_string(user_.value_or(0)) + " }";
            break;
        default:
            break;
    }
    return out;
}

const PduSizeHint* ChannelConnectionSequence::next_frame_hint() const noexcept {
    if (state_ == State::WaitAttachUserConfirm || state_ == State::WaitChannelJoinConfirm) {
        return &X224_HINT;
    }
    return nullptr;
}

namespace {

template <class T>
std::expected<std::size_t, ConnectionError> write_frame(T pdu, core::WriteBuf& out) {
    auto n = core::encode_buf(pdu::x224::X224<T>{std::move(pdu)}, out);
    if (!n) return std::unexpected(ConnectionError::from(std::move(n).error()));
    return *n;
}

std::expected<WrittenSize, ConnectionError> nonzero(std::size_t n) {
    if (n == 0)
        return std::unexpected(ConnectionError::general("invalid written length (can't be zero)"));
    return WrittenSize::of(n);
}

}  // namespace

std::expected<WrittenSize, ConnectionError> ChannelConnectionSequence::step(
    core::Bytes input, core::WriteBuf& output) {
    const State state = std::exchange(state_, State::Consumed);
    switch (state) {
        case State::Consumed:
            return std::unexpected(ConnectionError::general(
                "channel connection sequence state is consumed (this is a bug)"));
        case State::AllJoined:
            return std::unexpected(ConnectionError::general("all channels are already joined"));

        case State::SendErectDomainRequest: {
            auto n = write_frame(pdu::mcs::ErectDomainPdu{}, output);
            if (!n) return std::unexpected(std::move(n).error());
            state_ = State::SendAttachUserRequest;
            return nonzero(*n);
        }
        case State::SendAttachUserRequest: {
            auto n = write_frame(pdu::mcs::AttachUserRequest{}, output);
            if (!n) return std::unexpected(std::move(n).error());
            state_ = State::WaitAttachUserConfirm;
            return nonzero(*n);
        }
        case State::WaitAttachUserConfirm: {
            auto auc = core::decode<pdu::x224::X224<pdu::mcs::AttachUserConfirm>>(input);
            if (!auc) return std::unexpected(ConnectionError::from(std::move(auc).error()));
            if (auc->pdu.result != pdu::mcs::RESULT_SUCCESSFUL) {
                return std::unexpected(ConnectionError::reason(
                    "AttachUserConfirm", "the server refused to attach the user: " +
                                             std::string(pdu::mcs::result_name(auc->pdu.result))));
            }
            user_ = auc->pdu.initiator_id;
            if (channels_) {
                channels_->insert(*user_);
                state_ = State::SendChannelJoinRequest;
            } else {
                state_ = State::AllJoined;
            }
            return WrittenSize::nothing();
        }
        case State::SendChannelJoinRequest: {
            std::size_t total = 0;
            for (auto id : *channels_) {
                auto n = write_frame(pdu::mcs::ChannelJoinRequest{*user_, id}, output);
                if (!n) return std::unexpected(std::move(n).error());
                total += *n;  // at most 31 + 2 requests of 12 bytes
            }
            if (total == 0) {
                return std::unexpected(
                    ConnectionError::general("invalid written length (can't be zero)"));
            }
            state_ = State::WaitChannelJoinConfirm;
            return WrittenSize::of(total);
        }
        case State::WaitChannelJoinConfirm: {
            auto cjc = core::decode<pdu::x224::X224<pdu::mcs::ChannelJoinConfirm>>(input);
            if (!cjc) return std::unexpected(ConnectionError::from(std::move(cjc).error()));
            const auto& c = cjc->pdu;
            if (c.initiator_id != *user_) {
                log_record(LogLevel::Warn, log_target::CHANNEL_CONNECTION,
                           "Inconsistent initiator ID for MCS Channel Join Confirm",
                           {{"user_channel_id", std::to_string(*user_)},
                            {"confirm_initiator_id", std::to_string(c.initiator_id)}});
            }
            if (!channels_->contains(c.requested_channel_id)) {
                return std::unexpected(ConnectionError::reason(
                    "ChannelJoinConfirm",
                    "unexpected requested_channel_id in MCS Channel Join Confirm: got " +
                        std::to_string(c.requested_channel_id) +
                        ", expected one of: " + channel_set_text(*channels_)));
            }
            channels_->erase(c.requested_channel_id);
            if (c.result != pdu::mcs::RESULT_SUCCESSFUL) {
                return std::unexpected(ConnectionError::reason(
                    "ChannelJoinConfirm", "the server refused to join channel " +
                                              std::to_string(c.requested_channel_id) + ": " +
                                              std::string(pdu::mcs::result_name(c.result))));
            }
            if (c.channel_id != c.requested_channel_id) {
                return std::unexpected(ConnectionError::reason(
                    "ChannelJoinConfirm",
                    "a channel was joined with a different channel ID than requested: requested " +
                        std::to_string(c.requested_channel_id) + ", got " +
                        std::to_string(c.channel_id)));
            }
            state_ = channels_->empty() ? State::AllJoined : State::WaitChannelJoinConfirm;
            return WrittenSize::nothing();
        }
    }
    return std::unexpected(ConnectionError::general("invalid state (this is a bug)"));
}

}  // namespace tessel::connector
