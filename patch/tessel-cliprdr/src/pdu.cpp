// The clipboard header and the dispatch from msgType to the body codecs.
#include "tessel/cliprdr/pdu.hpp"

#include <limits>
#include <type_traits>

namespace tessel::cliprdr {
namespace {

constexpr std::string_view DECODE_CTX =
    "<tessel_cliprdr::pdu::ClipboardPdu<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view ENCODE_CTX =
    "<tessel_cliprdr::pdu::ClipboardPdu<'_> as tessel_core::encode::Encode>::encode";
constexpr std::string_view HEADER_DECODE_CTX =
    "<tessel_cliprdr::pdu::PartialHeader as tessel_core::decode::Decode<'_>>::decode";

constexpr std::uint16_t MAX_MESSAGE_TYPE = 11;

// msgFlags and the body's length for each message.
struct HeaderFields {
    std::uint16_t flags;
    std::size_t body_size;
};

HeaderFields header_fields(const ClipboardPduBody& body) {
    return std::visit(
        [](const auto& b) -> HeaderFields {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, MonitorReady>) {
                return {0, 0};
            } else if constexpr (std::is_same_v<T, FormatList>) {
                return {static_cast<std::uint16_t>(b.ascii_names ? CB_ASCII_NAMES : 0),
                        b.entries.size()};
            } else if constexpr (std::is_same_v<T, FormatListResponse>) {
                return {b == FormatListResponse::Ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL, 0};
            } else if constexpr (std::is_same_v<T, FormatDataResponse> ||
                                 std::is_same_v<T, FileContentsResponse>) {
                return {b.is_error ? CB_RESPONSE_FAIL : CB_RESPONSE_OK, b.size()};
            } else if constexpr (std::is_same_v<T, LockData> || std::is_same_v<T, UnlockData>) {
                return {0, b.id.size()};
            } else {
                return {0, b.size()};
            }
        },
        body);
}

std::expected<void, core::EncodeError> encode_body(const ClipboardPduBody& body,
                                                   core::WriteCursor& dst) {
    return std::visit(
        [&dst](const auto& b) -> std::expected<void, core::EncodeError> {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, MonitorReady> ||
                          std::is_same_v<T, FormatListResponse>) {
                return {};
            } else if constexpr (std::is_same_v<T, FormatList>) {
                dst.write_slice(b.entries);
                return {};
            } else if constexpr (std::is_same_v<T, LockData> || std::is_same_v<T, UnlockData>) {
                return b.id.encode(dst);
            } else {
                return b.encode(dst);
            }
        },
        body);
}

template <class T>
std::expected<ClipboardPdu, core::DecodeError> wrap(std::expected<T, core::DecodeError> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return ClipboardPdu{std::move(*r)};
}

}  // namespace

std::expected<PartialHeader, core::DecodeError> PartialHeader::decode(core::ReadCursor& src) {
    if (auto r = src.ensure(HEADER_DECODE_CTX, 6); !r) {
        return std::unexpected(std::move(r).error());
    }
    PartialHeader h;
    h.message_flags = src.read_u16();
    h.data_length = src.read_u32();
    return h;
}

std::size_t ClipboardPdu::size() const noexcept {
    return CLIPBOARD_HEADER_SIZE + header_fields(body).body_size;
}

std::expected<void, core::EncodeError> ClipboardPdu::encode(core::WriteCursor& dst) const {
    const HeaderFields fields = header_fields(body);
    if (!std::in_range<std::uint32_t>(fields.body_size)) {
        return std::unexpected(core::EncodeError::invalid_field(
                                   ENCODE_CTX, "dataLen", "out of range integral type conversion")
                                   .with_source(core::IntConversionError{}));
    }
    if (auto r = dst.ensure(ENCODE_CTX, 2); !r) return r;
    if (auto r = dst.ensure(ENCODE_CTX, CLIPBOARD_HEADER_SIZE); !r) {
        return std::unexpected(core::EncodeError::not_enough_bytes(ENCODE_CTX, dst.len() - 2, 6));
    }
    if (dst.len() - CLIPBOARD_HEADER_SIZE < fields.body_size) {
        return std::unexpected(core::EncodeError::not_enough_bytes(
            ENCODE_CTX, dst.len() - CLIPBOARD_HEADER_SIZE, fields.body_size));
    }
    dst.write_u16(static_cast<std::uint16_t>(type()));
    dst.write_u16(fields.flags);
    dst.write_u32(static_cast<std::uint32_t>(fields.body_size));
    return encode_body(body, dst);
}

std::expected<ClipboardPdu, core::DecodeError> ClipboardPdu::decode(core::ReadCursor& src) {
    auto raw_type = src.try_read_u16(DECODE_CTX);
    if (!raw_type) return std::unexpected(std::move(raw_type).error());
    if (*raw_type == 0 || *raw_type > MAX_MESSAGE_TYPE) {
        return std::unexpected(
            core::DecodeError::invalid_field(DECODE_CTX, "msgType", "unknown clipboard PDU type"));
    }
    auto header = PartialHeader::decode(src);
    if (!header) return std::unexpected(std::move(header).error());
    const std::uint16_t flags = header->message_flags;
    const std::uint32_t len = header->data_length;
    const bool failed = (flags & CB_RESPONSE_FAIL) != 0;

    switch (static_cast<MessageType>(*raw_type)) {
        case MessageType::MonitorReady:
            return ClipboardPdu{MonitorReady{}};
        case MessageType::FormatList:
            return wrap(FormatList::decode(src, len, (flags & CB_ASCII_NAMES) != 0));
        case MessageType::FormatListResponse:
            if (flags == CB_RESPONSE_OK) return ClipboardPdu{FormatListResponse::Ok};
            if (flags == CB_RESPONSE_FAIL) return ClipboardPdu{FormatListResponse::Fail};
            return std::unexpected(core::DecodeError::invalid_field(
                DECODE_CTX, "msgFlags", "invalid format list message flags"));
        case MessageType::FormatDataRequest:
            return wrap(FormatDataRequest::decode(src));
        case MessageType::FormatDataResponse:
            return wrap(FormatDataResponse::decode(src, len, failed));
        case MessageType::TemporaryDirectory:
            return wrap(ClientTemporaryDirectory::decode(src));
        case MessageType::Capabilities:
            return wrap(Capabilities::decode(src));
        case MessageType::FileContentsRequest:
            return wrap(FileContentsRequest::decode(src, len));
        case MessageType::FileContentsResponse:
            return wrap(FileContentsResponse::decode(src, len, failed));
        case MessageType::LockData: {
            auto id = LockDataId::decode(src);
            if (!id) return std::unexpected(std::move(id).error());
            return ClipboardPdu{LockData{*id}};
        }
        case MessageType::UnlockData: {
            auto id = LockDataId::decode(src);
            if (!id) return std::unexpected(std::move(id).error());
            return ClipboardPdu{UnlockData{*id}};
        }
    }
    return std::unexpected(
        core::DecodeError::invalid_field(DECODE_CTX, "msgType", "unknown clipboard PDU type"));
}

}  // namespace tessel::cliprdr
