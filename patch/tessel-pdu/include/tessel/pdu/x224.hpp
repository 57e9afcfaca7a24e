// One TPKT frame holding one X.224 TPDU and its payload: `X224<T>` encodes and decodes the
// whole frame around a payload type T.
//
// T is either
//  - a TPDU kind of its own (Connection Request/Confirm): it declares
//    `static constexpr tpdu::TpduCode TPDU_CODE`, `size_t tpdu_body_size() const` (variable
//    part plus user data), `size_t tpdu_variable_part_size() const`,
//    `encode_tpdu_body(WriteCursor&) const` and
//    `static decode_tpdu_body(ReadCursor& body, const tpdu::TpduHeader&)`; or
//  - any Encode/Decode message carried in a Data TPDU (MCS PDUs, X224Data).
// Decoding needs the whole frame in the input; the payload decoder sees a cursor that ends
// where the frame ends, and bytes it leaves unread are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/codec.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/try.hpp"
#include "tessel/pdu/tpdu.hpp"
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu::x224 {

inline constexpr std::string_view DECODE_CTX =
    "<tessel_pdu::x224::X224<_> as tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view ENCODE_CTX =
    "<tessel_pdu::x224::X224<_> as tessel_core::encode::Encode>::encode";
inline constexpr std::size_t MAX_PACKET_LENGTH = 0xFFFF;
inline constexpr std::size_t MAX_LI = 0xFF;

template <class T>
concept OwnTpdu = requires { T::TPDU_CODE; };

// Reads the TPKT header and checks that the input holds the whole frame; returns the header
// and a cursor over the frame after the TPKT header (the caller's cursor moves past the frame).
struct Frame {
    tpkt::TpktHeader tpkt;
    core::ReadCursor rest;
};
[[nodiscard]] std::expected<Frame, core::DecodeError> read_frame(core::ReadCursor& src);

// The user data of a Data TPDU frame, as a view into the input (valid while the input is).
struct X224Data {
    core::Bytes data;
    [[nodiscard]] std::size_t size() const noexcept { return data.size(); }
    [[nodiscard]] std::string_view name() const noexcept { return "X224Data"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const {
        return dst.try_write_slice("X224Data", data);
    }
    // Takes every remaining byte of the frame.
    [[nodiscard]] static std::expected<X224Data, core::DecodeError> decode(core::ReadCursor& src) {
        return X224Data{src.read_remaining()};
    }
};

template <class T>
struct X224 {
    T pdu;

    static constexpr tpdu::TpduCode code() noexcept {
        if constexpr (OwnTpdu<T>) {
            return T::TPDU_CODE;
        } else {
            return tpdu::TpduCode::Data;
        }
    }
    [[nodiscard]] std::size_t variable_part_size() const {
        if constexpr (OwnTpdu<T>) {
            return pdu.tpdu_variable_part_size();
        } else {
            return 0;
        }
    }
    [[nodiscard]] std::size_t body_size() const {
        if constexpr (OwnTpdu<T>) {
            return pdu.tpdu_body_size();
        } else {
            return pdu.size();
        }
    }
    [[nodiscard]] std::size_t size() const {
        return tpkt::TpktHeader::SIZE + tpdu::fixed_part_size(code()) + body_size();
    }
    [[nodiscard]] std::string_view name() const { return pdu.name(); }

    // InvalidField "length indicator" ("too many elements") when LI would pass 255, and
    // InvalidField "packet length" when the frame would pass 65,535 bytes.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const {
        const std::size_t li = tpdu::fixed_part_size(code()) - 1 + variable_part_size();
        if (li > MAX_LI)
            return std::unexpected(core::EncodeError::invalid_field(ENCODE_CTX, "length indicator",
                                                                    "too many elements"));
        const std::size_t total = size();
        if (total > MAX_PACKET_LENGTH)
            return std::unexpected(
                core::EncodeError::invalid_field(ENCODE_CTX, "packet length", "too many elements"));
        TESSEL_TRY(dst.ensure(ENCODE_CTX, total));
        TESSEL_TRY(tpkt::TpktHeader{static_cast<std::uint16_t>(total)}.write(dst));
        TESSEL_TRY((tpdu::TpduHeader{static_cast<std::uint8_t>(li), code()}.write(dst)));
        if constexpr (OwnTpdu<T>) {
            return pdu.encode_tpdu_body(dst);
        } else {
            return pdu.encode(dst);
        }
    }

    [[nodiscard]] static std::expected<X224, core::DecodeError> decode(core::ReadCursor& src) {
        TESSEL_TRY_ASSIGN(auto frame, read_frame(src));
        TESSEL_TRY_ASSIGN(auto header, tpdu::TpduHeader::read(frame.rest, frame.tpkt, code()));
        if constexpr (OwnTpdu<T>) {
            TESSEL_TRY_ASSIGN(auto body, T::decode_tpdu_body(frame.rest, header));
            return X224{std::move(body)};
        } else {
            TESSEL_TRY_ASSIGN(auto body, T::decode(frame.rest));
            return X224{std::move(body)};
        }
    }
};

// Frame bytes around user data of `n` bytes in a Data TPDU: TPKT 4 + X.224 3.
inline constexpr std::size_t DATA_FRAME_OVERHEAD = 7;

}  // namespace tessel::pdu::x224
