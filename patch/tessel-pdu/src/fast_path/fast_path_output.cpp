#include "tessel/pdu/fast_path/fast_path_output.hpp"

#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::fast_path {

namespace {

constexpr std::string_view HEADER_DECODE =
    "<tessel_pdu::fast_path::FastPathHeader as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view HEADER_ENCODE =
    "<tessel_pdu::fast_path::FastPathHeader as tessel_core::encode::Encode>::encode";
constexpr std::string_view UPDATE_DECODE =
    "<tessel_pdu::fast_path::FastPathUpdatePdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view UPDATE_ENCODE =
    "<tessel_pdu::fast_path::FastPathUpdatePdu as tessel_core::encode::Encode>::encode";
constexpr std::string_view REASSEMBLY = "tessel_pdu::fast_path::FastPathReassembler::feed";

constexpr std::uint8_t COMPRESSION_USED = 0x2;  // in bits 6-7 of the update header

bool valid_update_code(std::uint8_t c) {
    return c <= 0xC && c != 0x7;
}

}  // namespace

std::expected<FastPathHeader, DecodeError> FastPathHeader::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(HEADER_DECODE, 2));
    const std::uint8_t first = src.peek_u8();
    if ((first & 0x3) != 0) {
        return std::unexpected(
            DecodeError::invalid_field(HEADER_DECODE, "fpOutputHeader", "not a fast-path action"));
    }
    const std::uint8_t l1 = src.peek_slice(2)[1];
    std::size_t header_size = 2;
    std::size_t total = l1;
    FastPathHeader h;
    if ((l1 & 0x80) != 0) {
        TESSEL_TRY(src.ensure(HEADER_DECODE, 3));
        header_size = 3;
        total = (static_cast<std::size_t>(l1 & 0x7F) << 8) | src.peek_slice(3)[2];
        h.forced_long_length = total <= 0x7F;
    }
    if (total < header_size) {
        return std::unexpected(DecodeError::invalid_field(
            HEADER_DECODE, "length", "received fastpath PDU length is smaller than header size"));
    }
    if (total - header_size > src.len() - header_size) {
        return std::unexpected(DecodeError::invalid_field(HEADER_DECODE, "length",
                                                          "Invalid encoded fast path PDU length"));
    }
    src.advance(header_size);
    h.flags = static_cast<std::uint8_t>(first >> 6);
    h.data_length = total - header_size;
    return h;
}

std::size_t FastPathHeader::size() const noexcept {
    return (!forced_long_length && data_length + 2 <= 0x7F) ? 2 : 3;
}

std::expected<void, EncodeError> FastPathHeader::encode(core::WriteCursor& dst) const {
    const std::size_t n = size();
    const std::size_t total = data_length + n;
    if (total > FASTPATH_MAX_LENGTH) {
        return std::unexpected(
            EncodeError::invalid_field(HEADER_ENCODE, "length", "too many elements"));
    }
    TESSEL_TRY(dst.ensure(HEADER_ENCODE, n));
    dst.write_u8(static_cast<std::uint8_t>((flags & 0x3) << 6));
    if (n == 2) {
        dst.write_u8(static_cast<std::uint8_t>(total));
    } else {
        dst.write_u16_be(static_cast<std::uint16_t>(0x8000 | total));
    }
    return {};
}

std::expected<FastPathUpdatePdu, DecodeError> FastPathUpdatePdu::decode(core::ReadCursor& src) {
    const std::size_t start = src.pos();
    TESSEL_TRY(src.ensure(UPDATE_DECODE, 1));
    const std::uint8_t header = src.read_u8();
    FastPathUpdatePdu u;
    const std::uint8_t code = header & 0x0F;
    if (!valid_update_code(code)) {
        src.rewind(src.pos() - start);
        return std::unexpected(
            DecodeError::invalid_field(UPDATE_DECODE, "updateCode", "Invalid update code"));
    }
    u.update_code = static_cast<UpdateCode>(code);
    u.fragmentation = static_cast<Fragmentation>((header >> 4) & 0x3);
    if (((header >> 6) & 0x3) == COMPRESSION_USED) {
        if (auto r = src.ensure(UPDATE_DECODE, 1); !r) {
            src.rewind(src.pos() - start);
            return std::unexpected(std::move(r).error());
        }
        const std::uint8_t flags = src.read_u8();
        if ((flags & 0x0F) > 3) {
            src.rewind(src.pos() - start);
            return std::unexpected(DecodeError::invalid_field(UPDATE_DECODE, "compressionFlags",
                                                              "invalid compression type"));
        }
        u.compression_type = static_cast<CompressionType>(flags & 0x0F);
        u.compression_flags = static_cast<std::uint8_t>(flags & 0xF0);
    }
    if (src.len() < 2) {
        const std::size_t have = src.len();
        src.rewind(src.pos() - start);
        return std::unexpected(DecodeError::not_enough_bytes(UPDATE_DECODE, have, 2));
    }
    const std::uint16_t size = src.read_u16();
    if (src.len() < size) {
        const std::size_t have = src.len();
        src.rewind(src.pos() - start);
        return std::unexpected(DecodeError::not_enough_bytes(UPDATE_DECODE, have, size));
    }
    u.data = src.read_slice(size);
    return u;
}

std::size_t FastPathUpdatePdu::size() const noexcept {
    return 1 + (compression_type ? 1 : 0) + 2 + data.size();
}

std::expected<void, EncodeError> FastPathUpdatePdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(auto len,
                      core::cast_length<std::uint16_t>(UPDATE_ENCODE, "size", data.size()));
    TESSEL_TRY(dst.ensure(UPDATE_ENCODE, size()));
    std::uint8_t header = static_cast<std::uint8_t>(
        static_cast<std::uint8_t>(update_code) | (static_cast<std::uint8_t>(fragmentation) << 4));
    if (compression_type) header = static_cast<std::uint8_t>(header | (COMPRESSION_USED << 6));
    dst.write_u8(header);
    if (compression_type) {
        dst.write_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(*compression_type) |
                                               (compression_flags & 0xF0)));
    }
    dst.write_u16(len);
    dst.write_slice(data);
    return {};
}

std::expected<FastPathReassembler::Outcome, DecodeError> FastPathReassembler::feed(
    Fragmentation fragmentation, core::Bytes payload) {
    Outcome out;
    const auto too_big = [&] {
        reset();
        return std::unexpected(DecodeError::invalid_field(
            REASSEMBLY, "fragmentation", "reassembled update exceeds the advertised maximum size"));
    };
    switch (fragmentation) {
        case Fragmentation::Single:
            if (pending_) out.note = Note::DroppedPending;
            reset();
            out.complete = payload;
            return out;
        case Fragmentation::First:
            if (pending_) out.note = Note::DroppedPending;
            reset();
            if (payload.size() > max_) return too_big();
            buf_.assign(payload.begin(), payload.end());
            pending_ = true;
            return out;
        case Fragmentation::Next:
        case Fragmentation::Last:
            if (!pending_) {
                out.note = Note::Orphan;
                return out;
            }
            if (payload.size() > max_ - buf_.size()) return too_big();
            buf_.insert(buf_.end(), payload.begin(), payload.end());
            if (fragmentation == Fragmentation::Last) {
                done_.swap(buf_);
                buf_.clear();
                pending_ = false;
                out.complete = core::Bytes{done_};
            }
            return out;
    }
    return out;
}

void FastPathReassembler::reset() noexcept {
    pending_ = false;
    buf_.clear();
}

}  // namespace tessel::pdu::fast_path
