// GCC Conference Create Request and Response.
#include "tessel/pdu/gcc/conference_create.hpp"

#include <algorithm>
#include <array>

#include "tessel/core/try.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu::gcc {

namespace {

// Key: CHOICE object, OID length 5, T.124 identifier 0.0.20.124.0.1.
constexpr std::array<std::uint8_t, 7> T124_KEY{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
// ConferenceCreateRequest: choice and optional bits, conference name "1", terminate method,
// one user data set, non-standard H.221 key of length 4 ("Duca": client to server).
constexpr std::array<std::uint8_t, CONFERENCE_REQUEST_CONNECT_PDU_SIZE> REQUEST_FIXED{
    0x00, 0x08, 0x00, 0x10, 0x00, 0x01, 0xC0, 0x00, 'D', 'u', 'c', 'a'};
constexpr std::uint8_t RESPONSE_CHOICE = 0x14;
constexpr std::array<std::uint8_t, 4> SERVER_H221_KEY{'M', 'c', 'D', 'n'};
constexpr std::uint8_t USER_DATA_SET_CHOICE = 0xC0;
constexpr std::string_view REQ_CTX = "ConferenceCreateRequest";
constexpr std::string_view RSP_CTX = "ConferenceCreateResponse";

std::size_t connect_pdu_size_req(std::size_t blocks) {
    return CONFERENCE_REQUEST_CONNECT_PDU_SIZE + per::sizeof_length(blocks) + blocks;
}

std::expected<void, core::DecodeError> expect_bytes(core::ReadCursor& src, core::Bytes want,
                                                    std::string_view ctx, std::string_view field) {
    TESSEL_TRY(src.ensure(ctx, want.size()));
    if (!std::equal(want.begin(), want.end(), src.peek_slice(want.size()).begin()))
        return std::unexpected(core::DecodeError::invalid_field(ctx, field, "unexpected value"));
    src.advance(want.size());
    return {};
}

}  // namespace

std::expected<ConferenceCreateRequest, core::DecodeError> ConferenceCreateRequest::create(
    ClientGccBlocks blocks) {
    if (blocks.size() + CONFERENCE_REQUEST_CONNECT_PDU_SIZE > 0xFFFF)
        return std::unexpected(core::DecodeError::invalid_field(
            REQ_CTX, "gcc_blocks",
            "gcc_blocks.size() + CONFERENCE_REQUEST_CONNECT_PDU_SIZE > u16::MAX"));
    return ConferenceCreateRequest{std::move(blocks)};
}

std::size_t ConferenceCreateRequest::size() const noexcept {
    const std::size_t pdu = connect_pdu_size_req(blocks_.size());
    return T124_KEY.size() + per::sizeof_length(pdu) + pdu;
}

std::expected<void, core::EncodeError> ConferenceCreateRequest::encode(
    core::WriteCursor& dst) const {
    const std::size_t blocks = blocks_.size();
    const std::size_t pdu = connect_pdu_size_req(blocks);
    if (pdu > per::MAX_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(REQ_CTX, "connectPDU length", "too many elements"));
    TESSEL_TRY(dst.ensure(REQ_CTX, size()));
    dst.write_array(T124_KEY);
    per::write_length(dst, static_cast<std::uint16_t>(pdu));
    dst.write_array(REQUEST_FIXED);
    per::write_length(dst, static_cast<std::uint16_t>(blocks));
    return blocks_.encode(dst);
}

std::expected<ConferenceCreateRequest, core::DecodeError> ConferenceCreateRequest::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(expect_bytes(src, T124_KEY, REQ_CTX, "t124Identifier"));
    TESSEL_TRY(per::read_length(src, REQ_CTX, "connectPDU length"));
    TESSEL_TRY(expect_bytes(src, REQUEST_FIXED, REQ_CTX, "conferenceCreateRequest"));
    TESSEL_TRY_ASSIGN(const std::uint16_t len, per::read_length(src, REQ_CTX, "userData length"));
    TESSEL_TRY_ASSIGN(auto body, src.try_split(REQ_CTX, len));
    TESSEL_TRY_ASSIGN(auto blocks, ClientGccBlocks::decode(body));
    return ConferenceCreateRequest{std::move(blocks)};
}

// Response -------------------------------------------------------------------------------

namespace {
// choice, node ID (2), tag (length 1, value 1), result, one set, set choice, key length, key.
constexpr std::size_t RESPONSE_FIXED = 1 + 2 + 2 + 1 + 1 + 1 + 1 + SERVER_H221_KEY.size();
}  // namespace

std::size_t ConferenceCreateResponse::size() const noexcept {
    const std::size_t blocks = gcc_blocks.size();
    const std::size_t pdu = RESPONSE_FIXED + per::sizeof_length(blocks) + blocks;
    return T124_KEY.size() + per::sizeof_length(pdu) + pdu;
}

std::expected<void, core::EncodeError> ConferenceCreateResponse::encode(
    core::WriteCursor& dst) const {
    const std::size_t blocks = gcc_blocks.size();
    const std::size_t pdu = RESPONSE_FIXED + per::sizeof_length(blocks) + blocks;
    if (pdu > per::MAX_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(RSP_CTX, "connectPDU length", "too many elements"));
    if (user_id < 1001)
        return std::unexpected(core::EncodeError::invalid_field(RSP_CTX, "nodeID", "below 1001"));
    TESSEL_TRY(dst.ensure(RSP_CTX, size()));
    dst.write_array(T124_KEY);
    per::write_length(dst, static_cast<std::uint16_t>(pdu));
    dst.write_u8(RESPONSE_CHOICE);
    per::write_u16(dst, user_id, 1001);
    per::write_integer(dst, 1);  // tag
    dst.write_u8(0);             // result: success
    dst.write_u8(1);             // one user data set
    dst.write_u8(USER_DATA_SET_CHOICE);
    dst.write_u8(0);  // H.221 key length - 4
    dst.write_array(SERVER_H221_KEY);
    per::write_length(dst, static_cast<std::uint16_t>(blocks));
    return gcc_blocks.encode(dst);
}

std::expected<ConferenceCreateResponse, core::DecodeError> ConferenceCreateResponse::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(expect_bytes(src, T124_KEY, RSP_CTX, "t124Identifier"));
    TESSEL_TRY(per::read_length(src, RSP_CTX, "connectPDU length"));
    TESSEL_TRY_ASSIGN(const std::uint8_t choice, src.try_read_u8(RSP_CTX));
    if (choice != RESPONSE_CHOICE)
        return std::unexpected(
            core::DecodeError::invalid_field(RSP_CTX, "choice", "unexpected value"));
    ConferenceCreateResponse out;
    TESSEL_TRY_ASSIGN(out.user_id, per::read_u16(src, 1001, RSP_CTX, "nodeID"));
    TESSEL_TRY(per::read_integer(src, RSP_CTX, "tag"));
    TESSEL_TRY_ASSIGN(const std::uint8_t result, src.try_read_u8(RSP_CTX));
    if (result != 0)
        return std::unexpected(
            core::DecodeError::invalid_field(RSP_CTX, "result", "conference refused"));
    TESSEL_TRY_ASSIGN(const std::uint8_t sets, src.try_read_u8(RSP_CTX));
    if (sets != 1)
        return std::unexpected(
            core::DecodeError::invalid_field(RSP_CTX, "userData", "expected one user data set"));
    TESSEL_TRY_ASSIGN(const std::uint8_t set_choice, src.try_read_u8(RSP_CTX));
    if ((set_choice & USER_DATA_SET_CHOICE) != USER_DATA_SET_CHOICE)
        return std::unexpected(
            core::DecodeError::invalid_field(RSP_CTX, "userData", "unexpected value"));
    TESSEL_TRY_ASSIGN(const std::uint8_t key_len, src.try_read_u8(RSP_CTX));
    if (key_len != 0)
        return std::unexpected(
            core::DecodeError::invalid_field(RSP_CTX, "h221Key", "unexpected length"));
    TESSEL_TRY(expect_bytes(src, SERVER_H221_KEY, RSP_CTX, "h221Key"));
    TESSEL_TRY_ASSIGN(const std::uint16_t len, per::read_length(src, RSP_CTX, "userData length"));
    TESSEL_TRY_ASSIGN(auto body, src.try_split(RSP_CTX, len));
    TESSEL_TRY_ASSIGN(out.gcc_blocks, ServerGccBlocks::decode(body));
    return out;
}

}  // namespace tessel::pdu::gcc
