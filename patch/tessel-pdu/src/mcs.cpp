// MCS domain PDUs (aligned PER).
#include "tessel/pdu/mcs.hpp"

#include <array>

#include "tessel/core/try.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu::mcs {

namespace {

constexpr std::uint8_t choice_byte(DomainMcsPdu c) {
    return static_cast<std::uint8_t>(c) << 2;
}

// The high-priority, begin-and-end segmentation byte of a send-data PDU.
constexpr std::uint8_t DATA_PRIORITY_SEGMENTATION = 0x70;
// Confirms set this bit in the choice byte when the optional ID is present.
constexpr std::uint8_t OPTIONAL_PRESENT = 0x02;
constexpr std::uint8_t RESULT_LIMIT = 16;

constexpr std::string_view ULTIMATUM_BODY_CTX =
    "<tessel_pdu::mcs::DisconnectProviderUltimatum as "
    "tessel_pdu::mcs::McsPdu<'_>>::mcs_body_decode";

// Reads the choice byte of `want`; another choice is UnexpectedMessageType in `ctx`.
std::expected<std::uint8_t, core::DecodeError> read_choice(core::ReadCursor& src, DomainMcsPdu want,
                                                           std::string_view ctx) {
    TESSEL_TRY(src.ensure(ctx, 1));
    const std::uint8_t b = src.peek_u8();
    if ((b >> 2) != static_cast<std::uint8_t>(want))
        return std::unexpected(core::DecodeError::unexpected_message_type(ctx, b >> 2));
    src.advance(1);
    return b;
}

std::expected<void, core::EncodeError> check_initiator(std::string_view ctx, std::uint16_t id) {
    if (id < BASE_CHANNEL_ID)
        return std::unexpected(
            core::EncodeError::invalid_field(ctx, "initiator", "initiator ID must be above 1000"));
    return {};
}

std::expected<std::uint8_t, core::DecodeError> read_result(core::ReadCursor& src,
                                                           std::string_view ctx) {
    TESSEL_TRY(src.ensure(ctx, 1));
    const std::uint8_t r = src.peek_u8();
    if (r >= RESULT_LIMIT)
        return std::unexpected(core::DecodeError::invalid_field(ctx, "result", "out of range"));
    src.advance(1);
    return r;
}

}  // namespace

std::string_view result_name(std::uint8_t result) noexcept {
    static constexpr std::array<std::string_view, 16> names{
        "rt-successful",          "rt-domain-merging",      "rt-domain-not-hierarchical",
        "rt-no-such-channel",     "rt-no-such-domain",      "rt-no-such-user",
        "rt-not-admitted",        "rt-other-user-id",       "rt-parameters-unacceptable",
        "rt-token-not-available", "rt-token-not-possessed", "rt-too-many-channels",
        "rt-too-many-tokens",     "rt-too-many-users",      "rt-unspecified-failure",
        "rt-user-rejected"};
    return result < names.size() ? names[result] : "unknown";
}

std::string_view to_string(DisconnectReason reason) noexcept {
    switch (reason) {
        case DisconnectReason::DomainDisconnected:
            return "DomainDisconnected";
        case DisconnectReason::ProviderInitiated:
            return "ProviderInitiated";
        case DisconnectReason::TokenPurged:
            return "TokenPurged";
        case DisconnectReason::UserRequested:
            return "UserRequested";
        case DisconnectReason::ChannelPurged:
            return "ChannelPurged";
    }
    return "unknown";
}

// Erect Domain Request ------------------------------------------------------------------

std::size_t ErectDomainPdu::size() const noexcept {
    return 1 + per::sizeof_integer(sub_height) + per::sizeof_integer(sub_interval);
}

std::expected<void, core::EncodeError> ErectDomainPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, size()));
    dst.write_u8(choice_byte(DomainMcsPdu::ErectDomainRequest));
    per::write_integer(dst, sub_height);
    per::write_integer(dst, sub_interval);
    return {};
}

std::expected<ErectDomainPdu, core::DecodeError> ErectDomainPdu::decode(core::ReadCursor& src) {
    const std::size_t start = src.pos();
    TESSEL_TRY(read_choice(src, DomainMcsPdu::ErectDomainRequest, NAME));
    ErectDomainPdu out;
    auto h = per::read_integer(src, NAME, "subHeight");
    auto i = h ? per::read_integer(src, NAME, "subInterval") : h;
    if (!h || !i) {
        src.rewind(src.pos() - start);
        return std::unexpected(!h ? h.error() : i.error());
    }
    out.sub_height = *h;
    out.sub_interval = *i;
    return out;
}

// Disconnect Provider Ultimatum -----------------------------------------------------------

std::expected<void, core::EncodeError> DisconnectProviderUltimatum::encode(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, size()));
    const auto r = static_cast<std::uint8_t>(reason);
    // The three reason bits straddle the two bytes: two in the choice byte, one in the next.
    dst.write_u8(static_cast<std::uint8_t>(choice_byte(DomainMcsPdu::DisconnectProviderUltimatum) |
                                           (r >> 1)));
    dst.write_u8(static_cast<std::uint8_t>((r & 1) << 7));
    return {};
}

std::expected<DisconnectProviderUltimatum, core::DecodeError> DisconnectProviderUltimatum::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(ULTIMATUM_BODY_CTX, 2));
    const core::Bytes b = src.peek_slice(2);
    if ((b[0] >> 2) != static_cast<std::uint8_t>(DomainMcsPdu::DisconnectProviderUltimatum))
        return std::unexpected(core::DecodeError::unexpected_message_type(NAME, b[0] >> 2));
    const std::uint8_t reason = static_cast<std::uint8_t>(((b[0] & 0x03) << 1) | (b[1] >> 7));
    if (reason > static_cast<std::uint8_t>(DisconnectReason::ChannelPurged))
        return std::unexpected(core::DecodeError::invalid_field(NAME, "reason", "unknown variant"));
    src.advance(2);
    return DisconnectProviderUltimatum{static_cast<DisconnectReason>(reason)};
}

// Attach User -----------------------------------------------------------------------------

std::expected<void, core::EncodeError> AttachUserRequest::encode(core::WriteCursor& dst) const {
    return dst.try_write_u8(NAME, choice_byte(DomainMcsPdu::AttachUserRequest));
}

std::expected<AttachUserRequest, core::DecodeError> AttachUserRequest::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(read_choice(src, DomainMcsPdu::AttachUserRequest, NAME));
    return AttachUserRequest{};
}

std::expected<void, core::EncodeError> AttachUserConfirm::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, size()));
    TESSEL_TRY(check_initiator(NAME, initiator_id));
    dst.write_u8(choice_byte(DomainMcsPdu::AttachUserConfirm) | OPTIONAL_PRESENT);
    dst.write_u8(result);
    per::write_u16(dst, initiator_id, BASE_CHANNEL_ID);
    return {};
}

std::expected<AttachUserConfirm, core::DecodeError> AttachUserConfirm::decode(
    core::ReadCursor& src) {
    const std::size_t start = src.pos();
    auto fail = [&](core::DecodeError e) {
        src.rewind(src.pos() - start);
        return std::unexpected(std::move(e));
    };
    auto choice = read_choice(src, DomainMcsPdu::AttachUserConfirm, NAME);
    if (!choice) return std::unexpected(choice.error());
    auto result = read_result(src, NAME);
    if (!result) return fail(result.error());
    if ((*choice & OPTIONAL_PRESENT) == 0)
        return fail(core::DecodeError::invalid_field(NAME, "initiator", "missing"));
    auto initiator = per::read_u16(src, BASE_CHANNEL_ID, NAME, "initiator");
    if (!initiator) return fail(initiator.error());
    return AttachUserConfirm{*result, *initiator};
}

// Channel Join ----------------------------------------------------------------------------

std::expected<void, core::EncodeError> ChannelJoinRequest::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(check_initiator(NAME, initiator_id));
    TESSEL_TRY(dst.ensure(NAME, size()));
    dst.write_u8(choice_byte(DomainMcsPdu::ChannelJoinRequest));
    per::write_u16(dst, initiator_id, BASE_CHANNEL_ID);
    dst.write_u16_be(channel_id);
    return {};
}

std::expected<ChannelJoinRequest, core::DecodeError> ChannelJoinRequest::decode(
    core::ReadCursor& src) {
    const std::size_t start = src.pos();
    TESSEL_TRY(read_choice(src, DomainMcsPdu::ChannelJoinRequest, NAME));
    auto initiator = per::read_u16(src, BASE_CHANNEL_ID, NAME, "initiator");
    if (!initiator || src.len() < 2) {
        auto err =
            initiator ? core::DecodeError::not_enough_bytes(NAME, src.len(), 2) : initiator.error();
        src.rewind(src.pos() - start);
        return std::unexpected(std::move(err));
    }
    return ChannelJoinRequest{*initiator, src.read_u16_be()};
}

std::expected<void, core::EncodeError> ChannelJoinConfirm::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(check_initiator(NAME, initiator_id));
    TESSEL_TRY(dst.ensure(NAME, size()));
    dst.write_u8(choice_byte(DomainMcsPdu::ChannelJoinConfirm) | OPTIONAL_PRESENT);
    dst.write_u8(result);
    per::write_u16(dst, initiator_id, BASE_CHANNEL_ID);
    dst.write_u16_be(requested_channel_id);
    dst.write_u16_be(channel_id);
    return {};
}

std::expected<ChannelJoinConfirm, core::DecodeError> ChannelJoinConfirm::decode(
    core::ReadCursor& src) {
    const std::size_t start = src.pos();
    auto fail = [&](core::DecodeError e) {
        src.rewind(src.pos() - start);
        return std::unexpected(std::move(e));
    };
    auto choice = read_choice(src, DomainMcsPdu::ChannelJoinConfirm, NAME);
    if (!choice) return std::unexpected(choice.error());
    auto result = read_result(src, NAME);
    if (!result) return fail(result.error());
    auto initiator = per::read_u16(src, BASE_CHANNEL_ID, NAME, "initiator");
    if (!initiator) return fail(initiator.error());
    if (src.len() < 2) return fail(core::DecodeError::not_enough_bytes(NAME, src.len(), 2));
    const std::uint16_t requested = src.read_u16_be();
    if ((*choice & OPTIONAL_PRESENT) == 0)
        return fail(core::DecodeError::invalid_field(NAME, "channelId", "missing"));
    if (src.len() < 2) return fail(core::DecodeError::not_enough_bytes(NAME, src.len(), 2));
    return ChannelJoinConfirm{*result, *initiator, requested, src.read_u16_be()};
}

// Send Data -------------------------------------------------------------------------------

template <DomainMcsPdu Kind>
std::size_t SendData<Kind>::size() const noexcept {
    return 6 + per::sizeof_length(user_data.size()) + user_data.size();
}

template <DomainMcsPdu Kind>
std::expected<void, core::EncodeError> SendData<Kind>::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(check_initiator(NAME, initiator_id));
    if (user_data.size() > per::MAX_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(NAME, "userDataLength", "too many elements"));
    TESSEL_TRY(dst.ensure(NAME, size()));
    dst.write_u8(choice_byte(Kind));
    per::write_u16(dst, initiator_id, BASE_CHANNEL_ID);
    dst.write_u16_be(channel_id);
    dst.write_u8(DATA_PRIORITY_SEGMENTATION);
    per::write_length(dst, static_cast<std::uint16_t>(user_data.size()));
    dst.write_slice(user_data);
    return {};
}

template <DomainMcsPdu Kind>
std::expected<SendData<Kind>, core::DecodeError> SendData<Kind>::decode(core::ReadCursor& src) {
    const std::size_t start = src.pos();
    auto fail = [&](core::DecodeError e) {
        src.rewind(src.pos() - start);
        return std::unexpected(std::move(e));
    };
    TESSEL_TRY(read_choice(src, Kind, NAME));
    auto initiator = per::read_u16(src, BASE_CHANNEL_ID, NAME, "initiator");
    if (!initiator) return fail(initiator.error());
    auto channel = per::read_u16(src, 0, NAME, "channelId");
    if (!channel) return fail(channel.error());
    if (src.len() < 1) return fail(core::DecodeError::invalid_field(NAME, "dataPriority", "PER"));
    src.advance(1);  // priority and segmentation: not interpreted
    auto len = per::read_length(src, NAME, "userDataLength");
    if (!len) return fail(len.error());
    if (*len > src.len())
        return fail(core::DecodeError::invalid_field(
            NAME, "userDataLength", "inconsistent with user data size advertised in TPDU"));
    return SendData{*initiator, *channel, src.read_slice(*len)};
}

template struct SendData<DomainMcsPdu::SendDataRequest>;
template struct SendData<DomainMcsPdu::SendDataIndication>;

// Any domain PDU --------------------------------------------------------------------------

std::size_t McsMessage::size() const noexcept {
    return std::visit([](const auto& m) { return m.size(); }, msg);
}

std::expected<void, core::EncodeError> McsMessage::encode(core::WriteCursor& dst) const {
    return std::visit([&](const auto& m) { return m.encode(dst); }, msg);
}

std::expected<McsMessage, core::DecodeError> McsMessage::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 1));
    auto wrap = [](auto r) -> std::expected<McsMessage, core::DecodeError> {
        if (!r) return std::unexpected(r.error());
        return McsMessage{std::move(*r)};
    };
    switch (static_cast<DomainMcsPdu>(src.peek_u8() >> 2)) {
        case DomainMcsPdu::ErectDomainRequest:
            return wrap(ErectDomainPdu::decode(src));
        case DomainMcsPdu::DisconnectProviderUltimatum:
            return wrap(DisconnectProviderUltimatum::decode(src));
        case DomainMcsPdu::AttachUserRequest:
            return wrap(AttachUserRequest::decode(src));
        case DomainMcsPdu::AttachUserConfirm:
            return wrap(AttachUserConfirm::decode(src));
        case DomainMcsPdu::ChannelJoinRequest:
            return wrap(ChannelJoinRequest::decode(src));
        case DomainMcsPdu::ChannelJoinConfirm:
            return wrap(ChannelJoinConfirm::decode(src));
        case DomainMcsPdu::SendDataRequest:
            return wrap(SendDataRequest::decode(src));
        case DomainMcsPdu::SendDataIndication:
            return wrap(SendDataIndication::decode(src));
    }
    return std::unexpected(core::DecodeError::invalid_field(
        NAME, "domain-mcspdu", "unexpected application tag for CHOICE"));
}

}  // namespace tessel::pdu::mcs
