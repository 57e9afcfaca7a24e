#include "tessel/pdu/fast_path/fast_path_input.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::fast_path {

namespace {

constexpr std::string_view EVENT_ENCODE =
    "<tessel_pdu::input::fast_path::FastPathInputEvent as tessel_core::encode::Encode>::encode";
constexpr std::string_view EVENT_DECODE =
    "<tessel_pdu::input::fast_path::FastPathInputEvent as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view HEADER_ENCODE =
    "<tessel_pdu::input::fast_path::FastPathInputHeader as tessel_core::encode::Encode>::encode";
constexpr std::string_view HEADER_DECODE =
    "<tessel_pdu::input::fast_path::FastPathInputHeader as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view INPUT_NEW = "tessel_pdu::input::fast_path::FastPathInput::new";
constexpr std::string_view INPUT_DECODE =
    "<tessel_pdu::input::fast_path::FastPathInput as tessel_core::decode::Decode<'_>>::decode";

enum Code : std::uint8_t {
    SCANCODE = 0,
    MOUSE = 1,
    MOUSEX = 2,
    SYNC = 3,
    UNICODE = 4,
    MOUSEREL = 5,
    QOETIMESTAMP = 6,
};

constexpr std::size_t MAX_PDU_LENGTH = 0xFFFF;
constexpr std::size_t MAX_SHORT_LENGTH = 0x7F;
constexpr std::size_t MAX_HEADER_COUNT = 15;  // event counts above go in their own byte

// The header's count field says 0 both for "see the count byte" and for nothing: an empty PDU
// carries a count byte of 0, so that it decodes as written.
bool separate_count(std::size_t n) {
    return n == 0 || n > MAX_HEADER_COUNT;
}

struct EventInfo {
    std::uint8_t code;
    std::uint8_t flags;
    std::size_t size;
};

EventInfo info(const FastPathInputEvent& e) noexcept {
    struct V {
        EventInfo operator()(const KeyboardEvent& k) const { return {SCANCODE, k.flags, 2}; }
        EventInfo operator()(const UnicodeEvent& u) const { return {UNICODE, u.flags, 3}; }
        EventInfo operator()(const input::MousePdu&) const { return {MOUSE, 0, 7}; }
        EventInfo operator()(const input::MouseXPdu&) const { return {MOUSEX, 0, 7}; }
        EventInfo operator()(const input::MouseRelPdu&) const { return {MOUSEREL, 0, 7}; }
        EventInfo operator()(const QoeTimestampEvent&) const { return {QOETIMESTAMP, 0, 5}; }
        EventInfo operator()(const SyncEvent& s) const { return {SYNC, s.flags, 1}; }
    };
    return std::visit(V{}, e);
}

}  // namespace

std::size_t event_size(const FastPathInputEvent& event) noexcept {
    return info(event).size;
}

std::expected<void, EncodeError> encode_event(const FastPathInputEvent& event,
                                              core::WriteCursor& dst) {
    const EventInfo i = info(event);
    if (i.flags >= 0x20) {
        return std::unexpected(EncodeError::invalid_field(EVENT_ENCODE, "eventFlags",
                                                          "event flags do not fit in 5 bits"));
    }
    TESSEL_TRY(dst.ensure(EVENT_ENCODE, i.size));
    dst.write_u8(static_cast<std::uint8_t>(i.flags | (i.code << 5)));
    struct V {
        core::WriteCursor& d;
        std::expected<void, EncodeError> operator()(const KeyboardEvent& k) const {
            d.write_u8(k.key_code);
            return {};
        }
        std::expected<void, EncodeError> operator()(const UnicodeEvent& u) const {
            d.write_u16(u.unicode_code);
            return {};
        }
        std::expected<void, EncodeError> operator()(const input::MousePdu& m) const {
            return m.encode(d);
        }
        std::expected<void, EncodeError> operator()(const input::MouseXPdu& m) const {
            return m.encode(d);
        }
        std::expected<void, EncodeError> operator()(const input::MouseRelPdu& m) const {
            return m.encode(d);
        }
        std::expected<void, EncodeError> operator()(const QoeTimestampEvent& q) const {
            d.write_u32(q.timestamp);
            return {};
        }
        std::expected<void, EncodeError> operator()(const SyncEvent&) const { return {}; }
    };
    return std::visit(V{dst}, event);
}

std::expected<FastPathInputEvent, DecodeError> decode_event(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(EVENT_DECODE, 1));
    const std::uint8_t header = src.peek_u8();
    const auto flags = static_cast<std::uint8_t>(header & 0x1F);
    const auto code = static_cast<std::uint8_t>(header >> 5);
    auto body = [&](std::size_t n) -> std::expected<void, DecodeError> {
        TESSEL_TRY(src.ensure(EVENT_DECODE, 1 + n));
        src.advance(1);
        return {};
    };
    switch (code) {
        case SCANCODE:
            TESSEL_TRY(body(1));
            return KeyboardEvent{flags, src.read_u8()};
        case UNICODE:
            TESSEL_TRY(body(2));
            return UnicodeEvent{flags, src.read_u16()};
        case MOUSE: {
            TESSEL_TRY(body(6));
            TESSEL_TRY_ASSIGN(auto m, input::MousePdu::decode(src));
            return m;
        }
        case MOUSEX: {
            TESSEL_TRY(body(6));
            TESSEL_TRY_ASSIGN(auto m, input::MouseXPdu::decode(src));
            return m;
        }
        case MOUSEREL: {
            TESSEL_TRY(body(6));
            TESSEL_TRY_ASSIGN(auto m, input::MouseRelPdu::decode(src));
            return m;
        }
        case QOETIMESTAMP:
            TESSEL_TRY(body(4));
            return QoeTimestampEvent{src.read_u32()};
        case SYNC:
            TESSEL_TRY(body(0));
            return SyncEvent{flags};
        default:
            return std::unexpected(DecodeError::unexpected_message_type(EVENT_DECODE, code));
    }
}

std::size_t FastPathInputHeader::size() const noexcept {
    const std::size_t count_byte = separate_count(num_events) ? 1 : 0;
    return (data_length + count_byte + 2 <= MAX_SHORT_LENGTH ? 2 : 3) + count_byte;
}

std::expected<void, EncodeError> FastPathInputHeader::encode(core::WriteCursor& dst) const {
    const std::size_t n = size();
    const std::size_t total = n + data_length;
    if (total > MAX_PDU_LENGTH) {
        return std::unexpected(
            EncodeError::invalid_field(HEADER_ENCODE, "len", "too many elements"));
    }
    if (num_events > MAX_INPUT_EVENTS) {
        return std::unexpected(
            EncodeError::invalid_field(HEADER_ENCODE, "nEvents", "invalid number of input events"));
    }
    TESSEL_TRY(dst.ensure(HEADER_ENCODE, n));
    const bool separate = separate_count(num_events);
    const auto in_header = static_cast<std::uint8_t>(separate ? 0 : num_events);
    dst.write_u8(static_cast<std::uint8_t>((in_header << 2) | ((flags & 0x3) << 6)));
    if (total <= MAX_SHORT_LENGTH) {
        dst.write_u8(static_cast<std::uint8_t>(total));
    } else {
        if (total > 0x7FFF) {
            return std::unexpected(
                EncodeError::invalid_field(HEADER_ENCODE, "len", "too many elements"));
        }
        dst.write_u16_be(static_cast<std::uint16_t>(0x8000 | total));
    }
    if (separate) dst.write_u8(static_cast<std::uint8_t>(num_events));
    return {};
}

std::expected<FastPathInputHeader, DecodeError> FastPathInputHeader::decode(core::ReadCursor& src) {
    const std::size_t start = src.pos();
    auto fail = [&](DecodeError e) {
        src.rewind(src.pos() - start);
        return std::unexpected(std::move(e));
    };
    TESSEL_TRY(src.ensure(HEADER_DECODE, 2));
    const std::uint8_t first = src.read_u8();
    if ((first & 0x3) != 0) {
        return fail(
            DecodeError::invalid_field(HEADER_DECODE, "fpInputHeader", "not a fast-path action"));
    }
    FastPathInputHeader h;
    h.flags = static_cast<std::uint8_t>(first >> 6);
    h.num_events = (first >> 2) & 0xF;
    std::size_t total = src.read_u8();
    if ((total & 0x80) != 0) {
        if (src.len() < 1) return fail(DecodeError::not_enough_bytes(HEADER_DECODE, 0, 1));
        total = ((total & 0x7F) << 8) | src.read_u8();
    }
    if (h.num_events == 0) {
        if (src.len() < 1) return fail(DecodeError::not_enough_bytes(HEADER_DECODE, 0, 1));
        h.num_events = src.read_u8();
    }
    const std::size_t header_len = src.pos() - start;
    if (total < header_len) {
        return fail(DecodeError::invalid_field(HEADER_DECODE, "length", "smaller than the header"));
    }
    h.data_length = total - header_len;
    return h;
}

std::expected<FastPathInput, EncodeError> FastPathInput::make(
    std::vector<FastPathInputEvent> events) {
    if (events.size() > MAX_INPUT_EVENTS) {
        return std::unexpected(
            EncodeError::invalid_field(INPUT_NEW, "nEvents", "invalid number of input events"));
    }
    FastPathInput pdu;
    pdu.header_.num_events = events.size();
    for (const auto& e : events) pdu.header_.data_length += event_size(e);
    if (pdu.size() > MAX_PDU_LENGTH) {
        return std::unexpected(EncodeError::invalid_field(INPUT_NEW, "len", "too many elements"));
    }
    pdu.events_ = std::move(events);
    return pdu;
}

std::expected<FastPathInput, EncodeError> FastPathInput::make(
    std::span<const FastPathInputEvent> events) {
    return make(std::vector<FastPathInputEvent>(events.begin(), events.end()));
}

std::expected<FastPathInput, DecodeError> FastPathInput::decode(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(auto header, FastPathInputHeader::decode(src));
    TESSEL_TRY(src.ensure(INPUT_DECODE, header.data_length));
    core::ReadCursor body = src.split(header.data_length);
    FastPathInput pdu;
    pdu.header_ = header;
    // Each event takes at least one byte, so the count is bounded by the body.
    if (header.num_events > body.len()) {
        return std::unexpected(
            DecodeError::invalid_field(INPUT_DECODE, "numEvents", "more events than bytes"));
    }
    pdu.events_.reserve(header.num_events);
    for (std::size_t i = 0; i < header.num_events; ++i) {
        TESSEL_TRY_ASSIGN(auto e, decode_event(body));
        pdu.events_.push_back(e);
    }
    if (!body.is_empty()) {
        return std::unexpected(
            DecodeError::invalid_field(INPUT_DECODE, "length", "bytes left after the last event"));
    }
    return pdu;
}

std::expected<void, EncodeError> FastPathInput::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(HEADER_ENCODE, size()));
    TESSEL_TRY(header_.encode(dst));
    for (const auto& e : events_) TESSEL_TRY(encode_event(e, dst));
    return {};
}

}  // namespace tessel::pdu::fast_path
