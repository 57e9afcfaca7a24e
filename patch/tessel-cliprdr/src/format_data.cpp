// Format data request and response bodies.
#include "tessel/cliprdr/format_data.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view REQ_DECODE_CTX =
    "<tessel_cliprdr::pdu::format_data::FormatDataRequest as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view REQ_ENCODE_CTX =
    "<tessel_cliprdr::pdu::format_data::FormatDataRequest as tessel_core::encode::Encode>::encode";
constexpr std::string_view RSP_DECODE_CTX =
    "<tessel_cliprdr::pdu::format_data::FormatDataResponse<'_> as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view RSP_ENCODE_CTX =
    "<tessel_cliprdr::pdu::format_data::FormatDataResponse<'_> as "
    "tessel_core::encode::Encode>::encode";

}  // namespace

std::expected<void, core::EncodeError> FormatDataRequest::encode(core::WriteCursor& dst) const {
    return dst.try_write_u32(REQ_ENCODE_CTX, format_id);
}

std::expected<FormatDataRequest, core::DecodeError> FormatDataRequest::decode(
    core::ReadCursor& src) {
    auto id = src.try_read_u32(REQ_DECODE_CTX);
    if (!id) return std::unexpected(std::move(id).error());
    return FormatDataRequest{*id};
}

std::expected<void, core::EncodeError> FormatDataResponse::encode(core::WriteCursor& dst) const {
    return dst.try_write_slice(RSP_ENCODE_CTX, data);
}

std::expected<FormatDataResponse, core::DecodeError> FormatDataResponse::decode(
    core::ReadCursor& src, std::uint32_t data_len, bool is_error) {
    auto body = src.try_read_slice(RSP_DECODE_CTX, data_len);
    if (!body) return std::unexpected(std::move(body).error());
    return FormatDataResponse{{body->begin(), body->end()}, is_error};
}

}  // namespace tessel::cliprdr
