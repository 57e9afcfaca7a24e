// Device I/O response bodies.
#include "tessel/rdpdr/io_response.hpp"

#include <algorithm>
#include <array>

namespace tessel::rdpdr {
namespace {

using core::EncodeError;
using core::WriteCursor;

// Length field of an optional payload followed by the payload itself.
template <class Payload>
std::expected<void, EncodeError> write_payload(WriteCursor& dst, const std::optional<Payload>& p,
                                               std::string_view cast_ctx,
                                               std::string_view cast_field) {
    // An absent payload counts as size 0, so it still produces the four Length bytes and nothing
    // after them. There is no room check in this helper: the caller must already have ensured 4
    // bytes plus the payload. A size that does not fit 32 bits ends in an error instead of a
    // truncated Length.
    auto length = core::cast_length<std::uint32_t>(cast_ctx, cast_field, p ? p->size() : 0);
    if (!length) return std::unexpected(std::move(length).error());
    dst.write_u32(*length);
    if (p) return p->encode(dst);
    return {};
}

}  // namespace

// Writes three 32-bit values, 12 bytes in total. The body encoders below call it after checking
// room for their whole body, so its own check matters mainly when it is used alone.
std::expected<void, EncodeError> DeviceIoResponse::encode(WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceIoResponse::encode", SIZE); !r) return r;
    dst.write_u32(device_id);
    dst.write_u32(completion_id);
    dst.write_u32(static_cast<std::uint32_t>(io_status));
    return {};
}

std::expected<void, EncodeError> DeviceCreateResponse::encode_body(WriteCursor& dst) const {
    // Checking the whole body up front means a short buffer fails under this message's name before
    // any of its bytes are written. The writes below take 12 + 4 + 1 = 17 bytes.
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceCreateResponse::encode", body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_reply.encode(dst); !r) return r;
    dst.write_u32(file_id);
    dst.write_u8(information);
    return {};
}

std::expected<void, EncodeError> DeviceCloseResponse::encode_body(WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceCloseResponse::encode", body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_response.encode(dst); !r) return r;
    // Four zero bytes follow the 12-byte reply, which makes a 16-byte body.
    dst.write_zeros(4);
    return {};
}

std::expected<void, EncodeError> DeviceReadResponse::encode_body(WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceReadResponse::encode", body_size());
        !r) {
        return r;
    }
    // When in_place is set it supplies the data and read_data is ignored.
    if (in_place) {
        // The read lands behind the header's place, inside the room just checked; the header
        // then follows with the read's status and count, and the cursor passes over the data.
        const core::MutBytes data = dst.inner().subspan(dst.pos() + 16, in_place->length());
        // The read has to run before the header is written, because the header carries its status
        // and the Length its byte count. The data starts at offset 16: 12 bytes of reply plus 4 of
        // Length.
        const auto got = in_place->read_into(data);
        DeviceIoResponse reply = device_io_reply;
        // A failed read is not an encode error. The message still goes out, with the read's error
        // as its status and a Length of 0.
        if (!got) reply.io_status = got.error();
        // The clamp keeps Length and the cursor inside the span even if the reader reports more
        // than it was given room for. With a span of 4096 and a read of 100, Length is 100 and the
        // body ends after 116 bytes, short of the room that was checked.
        const std::size_t n = got ? std::min(*got, data.size()) : 0;
        if (auto r = reply.encode(dst); !r) return r;
        dst.write_u32(static_cast<std::uint32_t>(n));
        // Nothing is copied here, since the bytes already lie behind the Length field.
        dst.advance(n);
        return {};
    }
    // The length is converted before the reply is written, so data that is too large leaves the
    // buffer untouched.
    auto length =
        core::cast_length<std::uint32_t>("DeviceReadResponse", "length", read_data.size());
    if (!length) return std::unexpected(std::move(length).error());
    if (auto r = device_io_reply.encode(dst); !r) return r;
    dst.write_u32(*length);
    dst.write_slice(read_data);
    return {};
}

std::expected<void, EncodeError> DeviceWriteResponse::encode_body(WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceWriteResponse::encode", body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_reply.encode(dst); !r) return r;
    dst.write_u32(length);
    // One zero byte closes the body after the count, giving 12 + 4 + 1 = 17 bytes.
    dst.write_u8(0);
    return {};
}

// The 16 is the 12-byte reply plus the 4-byte Length, which is present even with no output buffer.
std::size_t DeviceControlResponse::body_size() const {
    return 16 + (output_buffer ? output_buffer->size() : 0);
}

std::expected<void, EncodeError> DeviceControlResponse::encode_body(WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceControlResponse::encode", body_size());
        !r) {
        return r;
    }
    // Converting before the header is written keeps a failure here from leaving half a message in
    // the buffer.
    auto length = core::cast_length<std::uint32_t>("DeviceControlResponse", "OutputBufferLength",
                                                   output_buffer ? output_buffer->size() : 0);
    if (!length) return std::unexpected(std::move(length).error());
    if (auto r = header.encode(dst); !r) return r;
    dst.write_u32(*length);
    if (output_buffer) return output_buffer->encode(dst);
    return {};
}

std::size_t ClientDriveQueryInformationResponse::body_size() const noexcept {
    return 16 + (buffer ? buffer->size() : 0);
}

std::expected<void, EncodeError> ClientDriveQueryInformationResponse::encode_body(
    WriteCursor& dst) const {
    // This check also covers what write_payload writes, as that helper does not check for itself.
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::ClientDriveQueryInformationResponse::encode",
                            body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_response.encode(dst); !r) return r;
    return write_payload(dst, buffer, "ClientDriveQueryInformationResponse", "buffer.size()");
}

// Without a buffer the body is 12 + 4 + 1 = 17 bytes, the last one being a zero byte that is left
// out when entries are present. A 40-byte buffer gives 56.
std::size_t ClientDriveQueryDirectoryResponse::body_size() const noexcept {
    return buffer ? 16 + buffer->size() : 17;
}

// One entry per response of a listing: the payload is sized once, for the room check and the
// Length alike.
std::expected<void, EncodeError> ClientDriveQueryDirectoryResponse::encode_body(
    WriteCursor& dst) const {
    const std::size_t payload = buffer ? buffer->size() : 0;
    // Repeats the formula of body_size() with the payload already measured, so the two must change
    // together.
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::ClientDriveQueryDirectoryResponse::encode",
                            buffer ? 16 + payload : 17);
        !r) {
        return r;
    }
    auto length =
        core::cast_length<std::uint32_t>("ClientDriveQueryDirectoryResponse", "length", payload);
    if (!length) return std::unexpected(std::move(length).error());
    // The reply header and Length, laid out here and written with one copy into the room just
    // checked (the same bytes DeviceIoResponse::encode writes).
    std::array<std::uint8_t, 16> head;
    // The order must stay the one DeviceIoResponse::encode uses, followed by Length.
    const std::uint32_t fields[4] = {device_io_reply.device_id, device_io_reply.completion_id,
                                     static_cast<std::uint32_t>(device_io_reply.io_status),
                                     *length};
    // Stores each field with its lowest byte first. A Length of 0x130 is fields[3], so head[12] to
    // head[15] become 30 01 00 00 in hex.
    for (std::size_t f = 0; f < 4; ++f)
        for (std::size_t i = 0; i < 4; ++i)
            head[4 * f + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
    dst.write_slice(head);
    // Hands over the size measured above, so the room check, Length and the encoder work from one
    // number.
    if (buffer) return buffer->encode_sized(dst, payload);
    dst.write_u8(0);
    return {};
}

std::size_t ClientDriveQueryVolumeInformationResponse::body_size() const noexcept {
    return 16 + (buffer ? buffer->size() : 0);
}

std::expected<void, EncodeError> ClientDriveQueryVolumeInformationResponse::encode_body(
    WriteCursor& dst) const {
    if (auto r =
            dst.ensure("tessel_rdpdr::pdu::efs::ClientDriveQueryVolumeInformationResponse::encode",
                       body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_reply.encode(dst); !r) return r;
    return write_payload(dst, buffer, "ClientDriveQueryVolumeInformationResponse", "length");
}

// The reply's length is the size of the buffer the request carried, whatever the status is. It
// fails only if that size does not fit 32 bits.
std::expected<ClientDriveSetInformationResponse, EncodeError>
ClientDriveSetInformationResponse::answering(const ServerDriveSetInformationRequest& request,
                                             NtStatus status) {
    auto length = core::cast_length<std::uint32_t>("ClientDriveSetInformationResponse", "length",
                                                   request.set_buffer.size());
    if (!length) return std::unexpected(std::move(length).error());
    return ClientDriveSetInformationResponse{DeviceIoResponse::answering(request.header, status),
                                             *length};
}

std::expected<void, EncodeError> ClientDriveSetInformationResponse::encode_body(
    WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::ClientDriveSetInformationResponse::encode",
                            body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_reply.encode(dst); !r) return r;
    dst.write_u32(length);
    return {};
}

std::expected<void, EncodeError> ClientDriveLockControlResponse::encode_body(
    WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::ClientDriveLockControlResponse::encode",
                            body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_reply.encode(dst); !r) return r;
    // Five zero bytes after the reply bring the body to 17.
    dst.write_zeros(5);
    return {};
}

// The general answer for a request that has no response type of its own; not_supported_response
// falls back to it. The body is the reply and four zero bytes.
std::expected<void, EncodeError> DeviceIoCompletion::encode_body(WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceIoCompletion::encode", body_size());
        !r) {
        return r;
    }
    if (auto r = device_io_reply.encode(dst); !r) return r;
    dst.write_zeros(4);
    return {};
}

}  // namespace tessel::rdpdr
