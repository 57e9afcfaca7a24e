// File contents request and response bodies.
#include "tessel/cliprdr/file_contents.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view REQ_DECODE_CTX =
    "<tessel_cliprdr::pdu::file_contents::FileContentsRequest as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view REQ_DECODE_CLOSURE_CTX =
    "<tessel_cliprdr::pdu::file_contents::FileContentsRequest as "
    "tessel_core::decode::Decode<'_>>::decode::{{closure}}";
constexpr std::string_view REQ_ENCODE_CTX =
    "<tessel_cliprdr::pdu::file_contents::FileContentsRequest as "
    "tessel_core::encode::Encode>::encode";
constexpr std::string_view RSP_DECODE_CTX =
    "<tessel_cliprdr::pdu::file_contents::FileContentsResponse<'_> as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view RSP_ENCODE_CTX =
    "<tessel_cliprdr::pdu::file_contents::FileContentsResponse<'_> as "
    "tessel_core::encode::Encode>::encode";

// Flag checks of a decoded request, in wire order of importance.
std::expected<void, core::DecodeError> check_request(const FileContentsRequest& r) {
    if (r.index < 0) {
        return std::unexpected(core::DecodeError::invalid_field(
            REQ_DECODE_CTX, "lindex", "file index must be non-negative per MS-RDPECLIP 2.2.5.3"));
    }
    const bool size = r.flags.contains(FileContentsFlags::SIZE);
    const bool range = r.flags.contains(FileContentsFlags::RANGE);
    if (size) {
        if (range) {
            return std::unexpected(core::DecodeError::invalid_field(
                REQ_DECODE_CLOSURE_CTX, "dwFlags",
                "SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3"));
        }
        if (r.requested_size != SIZE_REQUEST_BYTES) {
            return std::unexpected(core::DecodeError::invalid_field(
                REQ_DECODE_CTX, "cbRequested",
                "SIZE request must have cbRequested=8 per MS-RDPECLIP 2.2.5.3"));
        }
        if (r.position != 0) {
            return std::unexpected(core::DecodeError::invalid_field(
                REQ_DECODE_CTX, "position",
                "SIZE request must have position=0 per MS-RDPECLIP 2.2.5.3"));
        }
        return {};
    }
    if (!range) {
        return std::unexpected(core::DecodeError::invalid_field(
            REQ_DECODE_CLOSURE_CTX, "dwFlags", "exactly one of SIZE or RANGE must be set"));
    }
    return {};
}

}  // namespace

std::expected<void, core::EncodeError> FileContentsRequest::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure(REQ_ENCODE_CTX, size()); !r) return r;
    dst.write_u32(stream_id);
    dst.write_i32(index);
    dst.write_u32(flags.bits);
    dst.write_u32(static_cast<std::uint32_t>(position));
    dst.write_u32(static_cast<std::uint32_t>(position >> 32));
    dst.write_u32(requested_size);
    if (clip_data_id) dst.write_u32(*clip_data_id);
    return {};
}

std::expected<FileContentsRequest, core::DecodeError> FileContentsRequest::decode(
    core::ReadCursor& src, std::uint32_t data_len) {
    const bool with_lock = data_len > FILE_CONTENTS_REQUEST_SIZE;
    const std::size_t need =
        with_lock ? FILE_CONTENTS_REQUEST_WITH_LOCK_SIZE : FILE_CONTENTS_REQUEST_SIZE;
    if (auto r = src.ensure(REQ_DECODE_CTX, need); !r) return std::unexpected(std::move(r).error());
    FileContentsRequest req;
    req.stream_id = src.read_u32();
    req.index = src.read_i32();
    req.flags.bits = src.read_u32();
    const std::uint64_t low = src.read_u32();
    const std::uint64_t high = src.read_u32();
    req.position = (high << 32) | low;
    req.requested_size = src.read_u32();
    if (with_lock) req.clip_data_id = src.read_u32();
    if (auto r = check_request(req); !r) return std::unexpected(std::move(r).error());
    return req;
}

FileContentsResponse FileContentsResponse::new_size_response(std::uint32_t stream_id,
                                                             std::uint64_t size) {
    FileContentsResponse rsp{stream_id, std::vector<std::uint8_t>(SIZE_REQUEST_BYTES), false};
    for (std::size_t i = 0; i < SIZE_REQUEST_BYTES; ++i) {
        rsp.data[i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return rsp;
}

std::expected<void, core::EncodeError> FileContentsResponse::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure(RSP_ENCODE_CTX, size()); !r) return r;
    dst.write_u32(stream_id);
    dst.write_slice(data);
    return {};
}

std::expected<FileContentsResponse, core::DecodeError> FileContentsResponse::decode(
    core::ReadCursor& src, std::uint32_t data_len, bool is_error) {
    if (auto r = src.ensure(RSP_DECODE_CTX, data_len); !r) {
        return std::unexpected(std::move(r).error());
    }
    if (data_len < 4) {
        return std::unexpected(core::DecodeError::invalid_field(
            RSP_DECODE_CTX, "requestedFileContentsData", "invalid data size"));
    }
    FileContentsResponse rsp;
    rsp.stream_id = src.read_u32();
    const core::Bytes data = src.read_slice(data_len - 4);
    rsp.data.assign(data.begin(), data.end());
    rsp.is_error = is_error;
    return rsp;
}

}  // namespace tessel::cliprdr
