// Smart-card call decoding.
#include "tessel/rdpdr/scard.hpp"

#include <cstdio>

#include <algorithm>
#include <utility>

#include "tessel/core/log.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::rdpdr {

// Turns a smart-card control code and the bytes that follow it into a typed ScardCall. The name
// table doubles as the list of known codes: from_u32 refuses a number without a name, and
// ScardCall::decode then splits the known codes into those without a record, AccessStartedEvent,
// and those whose record follows two RPCE headers. One Ndr carries the cursor and the referent
// count through a whole call, so decode_record has to read the fields strictly in wire order,
// pointer parts before the values they announce. The first failed read ends the call with its
// DecodeError.
std::optional<std::string_view> scard_io_ctl_code_name(std::uint32_t code) noexcept {
    using C = ScardIoCtlCode;
    // There is no default label, so a number that matches no enumerator leaves the switch and
    // reaches the nullopt at the end.
    switch (static_cast<C>(code)) {
// The enumerator is turned into text by the # operator, so TESSEL_SCARD_NAME(Cancel) becomes a
// case that returns "Cancel". The view points at a string literal and stays valid for the whole
// program. An enumerator without a line below is treated as an unknown code.
#define TESSEL_SCARD_NAME(n) \
    case C::n:               \
        return #n;
        // One name a line; the macro has no semicolon, which the formatter cannot lay out.
        // clang-format off
        TESSEL_SCARD_NAME(EstablishContext)
        TESSEL_SCARD_NAME(ReleaseContext)
        TESSEL_SCARD_NAME(IsValidContext)
        TESSEL_SCARD_NAME(ListReaderGroupsA)
        TESSEL_SCARD_NAME(ListReaderGroupsW)
        TESSEL_SCARD_NAME(ListReadersA)
        TESSEL_SCARD_NAME(ListReadersW)
        TESSEL_SCARD_NAME(IntroduceReaderGroupA)
        TESSEL_SCARD_NAME(IntroduceReaderGroupW)
        TESSEL_SCARD_NAME(ForgetReaderGroupA)
        TESSEL_SCARD_NAME(ForgetReaderGroupW)
        TESSEL_SCARD_NAME(IntroduceReaderA)
        TESSEL_SCARD_NAME(IntroduceReaderW)
        TESSEL_SCARD_NAME(ForgetReaderA)
        TESSEL_SCARD_NAME(ForgetReaderW)
        TESSEL_SCARD_NAME(AddReaderToGroupA)
        TESSEL_SCARD_NAME(AddReaderToGroupW)
        TESSEL_SCARD_NAME(RemoveReaderFromGroupA)
        TESSEL_SCARD_NAME(RemoveReaderFromGroupW)
        TESSEL_SCARD_NAME(LocateCardsA)
        TESSEL_SCARD_NAME(LocateCardsW)
        TESSEL_SCARD_NAME(GetStatusChangeA)
        TESSEL_SCARD_NAME(GetStatusChangeW)
        TESSEL_SCARD_NAME(Cancel)
        TESSEL_SCARD_NAME(ConnectA)
        TESSEL_SCARD_NAME(ConnectW)
        TESSEL_SCARD_NAME(Reconnect)
        TESSEL_SCARD_NAME(Disconnect)
        TESSEL_SCARD_NAME(BeginTransaction)
        TESSEL_SCARD_NAME(EndTransaction)
        TESSEL_SCARD_NAME(State)
        TESSEL_SCARD_NAME(StatusA)
        TESSEL_SCARD_NAME(StatusW)
        TESSEL_SCARD_NAME(Transmit)
        TESSEL_SCARD_NAME(Control)
        TESSEL_SCARD_NAME(GetAttrib)
        TESSEL_SCARD_NAME(SetAttrib)
        TESSEL_SCARD_NAME(AccessStartedEvent)
        TESSEL_SCARD_NAME(ReleaseTartedEvent)
        TESSEL_SCARD_NAME(LocateCardsByAtrA)
        TESSEL_SCARD_NAME(LocateCardsByAtrW)
        TESSEL_SCARD_NAME(ReadCacheA)
        TESSEL_SCARD_NAME(ReadCacheW)
        TESSEL_SCARD_NAME(WriteCacheA)
        TESSEL_SCARD_NAME(WriteCacheW)
        TESSEL_SCARD_NAME(GetTransmitCount)
        TESSEL_SCARD_NAME(GetReaderIcon)
        TESSEL_SCARD_NAME(GetDeviceTypeId)
        // clang-format on
#undef TESSEL_SCARD_NAME
    }
    // Callers tell known from unknown codes by this empty result; from_u32 builds its refusal on
    // it.
    return std::nullopt;
}

// Success means that the code has a name, not that its record can be decoded. Reconnect, for
// example, passes here and later becomes an UnsupportedScardCall in ScardCall::decode.
std::expected<ScardIoCtlCode, core::DecodeError> IoControlCodeTraits<ScardIoCtlCode>::from_u32(
    std::uint32_t v) {
    if (scard_io_ctl_code_name(v)) return static_cast<ScardIoCtlCode>(v);
    // A 32-bit value prints as at most 8 hex digits, so with the NUL 9 of the 16 bytes are used.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(v));
    // The offending number appears in this log record alone; the returned error says just
    // "unsupported value".
    core::log_record(core::LogLevel::Error, "tessel_rdpdr::pdu::esc",
                     std::string("Unsupported ScardIoCtlCode: 0x") + hex);
    core::log_record(core::LogLevel::Error, "tessel_rdpdr::pdu::efs", "Failed to parse IoCtlCode");
    // Two errors are nested: the outer one names the request field, and its source names the
    // failed enum conversion.
    return std::unexpected(
        core::DecodeError::invalid_field("DeviceControlRequest", "IoCtlCode", "invalid IoCtlCode")
            .with_source(core::DecodeError::invalid_field("try_from", "ScardIoCtlCode",
                                                          "unsupported value")));
}

namespace {

using core::DecodeError;
using core::ReadCursor;
using pdu::utils::CharacterSet;
template <class T>
using Result = std::expected<T, DecodeError>;

// Log target for the records written by the decoder below.
constexpr std::string_view ESC = "tessel_rdpdr::pdu::esc";
// This and the following names are passed as error contexts, so they become part of the reported
// error text. The PTR names belong to the pointer part of a structure and the VAL names to its
// value part, which tells a reader of the log which half of the message was bad.
constexpr std::string_view CTX_PTR =
    "<tessel_rdpdr::pdu::esc::ScardContext as tessel_rdpdr::pdu::esc::ndr::Decode>::decode_ptr";
constexpr std::string_view CTX_VAL =
    "<tessel_rdpdr::pdu::esc::ScardContext as tessel_rdpdr::pdu::esc::ndr::Decode>::decode_value";
constexpr std::string_view HANDLE_PTR =
    "<tessel_rdpdr::pdu::esc::ScardHandle as tessel_rdpdr::pdu::esc::ndr::Decode>::decode_ptr";
constexpr std::string_view HANDLE_VAL =
    "<tessel_rdpdr::pdu::esc::ScardHandle as tessel_rdpdr::pdu::esc::ndr::Decode>::decode_value";
constexpr std::string_view IOREQ_PTR =
    "<tessel_rdpdr::pdu::esc::SCardIORequest as tessel_rdpdr::pdu::esc::ndr::Decode>::decode_ptr";
constexpr std::string_view IOREQ_VAL =
    "<tessel_rdpdr::pdu::esc::SCardIORequest as tessel_rdpdr::pdu::esc::ndr::Decode>::decode_value";
constexpr std::string_view STRING_CTX = "ndr::read_string_from_cursor";

// Joins adjacent string literals at compile time, so the argument must itself be a literal.
// ESC_CALL("StatusCall") gives "<tessel_rdpdr::pdu::esc::StatusCall as
// tessel_rdpdr::pdu::esc::rpce::HeaderlessDecode>::headerless_decode".
#define ESC_CALL(name)                                      \
    "<tessel_rdpdr::pdu::esc::" name                        \
    " as tessel_rdpdr::pdu::esc::rpce::HeaderlessDecode>::" \
    "headerless_decode"

// The NDR reader of one call: the cursor and the count of non-null referents read so far.
struct Ndr {
    // Borrowed from the caller. Reads move the caller's own cursor, and a failed decode does not
    // put it back.
    ReadCursor& src;
    // Goes up in ptr() alone, which makes it the index of the next expected referent id.
    std::uint32_t referents = 0;

    Result<std::uint32_t> u32(std::string_view ctx) { return src.try_read_u32(ctx); }

    // A referent id: 0, or the next one of the call's sequence.
    Result<std::uint32_t> ptr() {
        auto p = src.try_read_u32("decode_ptr");
        if (!p) return p;
        if (*p == 0) return 0u;
        // Ids start at 0x00020000 and rise by 4, so the first three are 0x00020000, 0x00020004 and
        // 0x00020008. A null pointer uses up no number: the sequence 0x00020000, 0, 0x00020004 is
        // accepted. Every referent therefore has to be read through this method, even if its id is
        // then dropped, or the following ones would be refused.
        if (*p != 0x00020000u + 4u * referents) {
            return std::unexpected(
                DecodeError::invalid_field("decode_ptr", "ptr", "ptr != expect_ptr"));
        }
        // Counted after the match, so neither a null nor a refused id shifts the sequence.
        ++referents;
        return *p;
    }

    // Counts (ignored), the text up to its NUL, then alignment to 4 from the message start.
    Result<std::string> string(CharacterSet set) {
        // The three 32-bit counts take 12 bytes. None of them is looked at, as the text's end is
        // found from its terminator.
        if (auto r = src.ensure(STRING_CTX, 12); !r) return std::unexpected(std::move(r).error());
        src.advance(12);
        auto text = pdu::utils::decode_string(src, set, true);
        if (!text) return text;
        // The outer modulo turns a pad of 4 into 0. At position 18 the pad is (4 - 2) % 4 = 2, and
        // at position 20 it is (4 - 0) % 4 = 0.
        const std::size_t pad = (4 - src.pos() % 4) % 4;
        // The padding has to be present even if the string is the last field; a message that stops
        // right after the NUL at an unaligned position fails here.
        if (auto r = src.ensure(STRING_CTX, pad); !r) return std::unexpected(std::move(r).error());
        src.advance(pad);
        return text;
    }

    // Copies the slice, so the result does not depend on the input buffer. The slice is taken
    // before the vector is built, so a huge n with little data behind it ends as an error and not
    // as an allocation.
    Result<std::vector<std::uint8_t>> bytes(std::string_view ctx, std::uint32_t n) {
        auto b = src.try_read_slice(ctx, n);
        if (!b) return std::unexpected(std::move(b).error());
        return std::vector<std::uint8_t>(b->begin(), b->end());
    }

    // cbContext / cbHandle must be 4.
    Result<void> length4(std::string_view ctx, std::string_view field, std::string_view reason,
                         std::string_view log_message) {
        // Contexts and handles share this check, in both their parts; the caller supplies the
        // wording. The length found goes to the log, while the error carries the fixed reason.
        auto len = src.try_read_u32(ctx);
        if (!len) return std::unexpected(std::move(len).error());
        // The value readers take exactly one 32-bit number after this length. Any other length
        // would leave the cursor in the wrong place for the next field.
        if (*len != 4) {
            core::log_record(core::LogLevel::Error, ESC, log_message,
                             {{"length", std::to_string(*len)}});
            return std::unexpected(DecodeError::invalid_field(ctx, field, reason));
        }
        return {};
    }

    // Reads 8 bytes, the length and the referent id. The id is checked against the sequence and
    // then dropped; the value comes later through context_value().
    Result<void> context_ptr() {
        if (auto r = length4(CTX_PTR, "decode_ptr", "unsupported value length in ScardContext",
                             "Unsupported value length in ScardContext");
            !r) {
            return r;
        }
        auto p = ptr();
        if (!p) return std::unexpected(std::move(p).error());
        return {};
    }
    Result<ScardContext> context_value() {
        // Covers the length and the value together, which is why the last read below needs no
        // check of its own: length4 takes 4 of the 8 bytes and read_u32 the other 4.
        if (auto r = src.ensure(CTX_VAL, 8); !r) return std::unexpected(std::move(r).error());
        if (auto r = length4(CTX_VAL, "decode_value", "unsupported value length in ScardContext",
                             "Unsupported value length in ScardContext");
            !r) {
            return std::unexpected(std::move(r).error());
        }
        return ScardContext{src.read_u32()};
    }
    // A handle carries its context in front, so this part is 16 bytes and holds two referents.
    // When it opens a record and both are non-null, their ids are 0x00020000 and 0x00020004.
    Result<void> handle_ptr() {
        if (auto r = context_ptr(); !r) return r;
        // Short input is reported here under a context of its own, before length4 could report it
        // under HANDLE_PTR.
        if (src.len() < 4) {
            return std::unexpected(
                DecodeError::not_enough_bytes("ScardHandle::decode_ptr", src.len(), 4));
        }
        if (auto r = length4(HANDLE_PTR, "decode_ptr", "unsupported value length in ScardHandle",
                             "Unsupported value length in ScardHandle");
            !r) {
            return r;
        }
        auto p = ptr();
        if (!p) return std::unexpected(std::move(p).error());
        return {};
    }
    // The counterpart of handle_ptr(), in the same order: context length and value, then handle
    // length and value, 16 bytes in all.
    Result<ScardHandle> handle_value() {
        auto ctx = context_value();
        if (!ctx) return std::unexpected(std::move(ctx).error());
        if (auto r = length4(HANDLE_VAL, "decode_value", "unsupported value length in ScardHandle",
                             "Unsupported value length in ScardHandle");
            !r) {
            return std::unexpected(std::move(r).error());
        }
        auto v = src.try_read_u32(HANDLE_VAL);
        if (!v) return std::unexpected(std::move(v).error());
        return ScardHandle{*ctx, *v};
    }
    // Pointer part of an SCardIORequest: protocol, extra length; then the referent.
    Result<std::pair<SCardIORequest, std::uint32_t>> io_request_ptr() {
        // Covers the two numbers; ptr() checks the 4 bytes of the referent itself.
        if (auto r = src.ensure(IOREQ_PTR, 8); !r) return std::unexpected(std::move(r).error());
        SCardIORequest req;
        req.dw_protocol = src.read_u32();
        const std::uint32_t extra = src.read_u32();
        auto p = ptr();
        if (!p) return std::unexpected(std::move(p).error());
        // The extra length travels beside the request because the extra bytes arrive later, in the
        // value part. Until io_request_value() has run, extra_bytes is not filled.
        return std::pair{std::move(req), extra};
    }
    // The length must be the one io_request_ptr() returned for this same request. With 0, nothing
    // is consumed and extra_bytes becomes empty.
    Result<void> io_request_value(SCardIORequest& req, std::uint32_t extra) {
        auto b = bytes(IOREQ_VAL, extra);
        if (!b) return std::unexpected(std::move(b).error());
        req.extra_bytes = std::move(*b);
        return {};
    }
};

// Declares decl in the surrounding scope, so it cannot be wrapped in a block and must not be the
// body of an if without braces. The pasted name decl_r keeps several uses in one scope apart. The
// enclosing function has to return an expected whose error is a DecodeError.
#define TRY_SC(decl, expr)                                              \
    auto decl##_r = (expr);                                             \
    if (!decl##_r) return std::unexpected(std::move(decl##_r).error()); \
    auto decl = std::move(*decl##_r)
// For steps that yield no value. The do-while makes it a single statement that takes a semicolon.
#define TRY_SC_VOID(expr)                                                         \
    do {                                                                          \
        if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error()); \
    } while (false)

// Consumes 16 bytes, two headers of 8, and leaves the cursor at the first field of the record. Of
// all their fields only the endianness byte is used.
Result<void> read_rpce_headers(ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::esc::rpce::StreamHeader::decode", 8); !r) {
        return std::unexpected(std::move(r).error());
    }
    (void)src.read_u8();  // Version
    const std::uint8_t endianness = src.read_u8();
    (void)src.read_u16();  // CommonHeaderLength
    (void)src.read_u32();  // Filler
    // Big-endian data is told apart from an unknown marker so that the error can say what the
    // server sent. The numbers of the record would come out wrong if it were let through.
    if (endianness == 0x00) {
        return std::unexpected(DecodeError::invalid_field(
            "decode", "StreamHeader", "server returned big-endian data, parsing not implemented"));
    }
    if (endianness != 0x10) {
        return std::unexpected(
            DecodeError::invalid_field("try_from", "RpceEndianness", "unsupported value"));
    }
    // Checked separately from the first header, so input of 8 to 15 bytes with a good first header
    // fails under the TypeHeader context.
    if (auto r = src.ensure("tessel_rdpdr::pdu::esc::rpce::TypeHeader::decode", 8); !r) {
        return std::unexpected(std::move(r).error());
    }
    src.advance(8);  // ObjectBufferLength, Filler
    return {};
}

// Lists the A codes whose record contains text to decode. StatusA is not among them because its
// record has no string, so the Unicode it gets from the default is not used.
CharacterSet set_of(ScardIoCtlCode code) {
    switch (code) {
        case ScardIoCtlCode::ListReadersA:
        case ScardIoCtlCode::GetStatusChangeA:
        case ScardIoCtlCode::ConnectA:
        case ScardIoCtlCode::ReadCacheA:
        case ScardIoCtlCode::WriteCacheA:
            return CharacterSet::Ansi;
        default:
            return CharacterSet::Unicode;
    }
}

// Expects the RPCE headers to be consumed and an Ndr that has counted no referents yet. In the
// records that hold pointers, the pointer parts come first and the values follow in the same
// order.
Result<ScardCall> decode_record(ScardIoCtlCode code, Ndr& ndr) {
    using C = ScardIoCtlCode;
    const CharacterSet set = set_of(code);
    switch (code) {
        case C::EstablishContext: {
            TRY_SC(scope, ndr.u32(ESC_CALL("EstablishContextCall")));
            // Checked before the cast, so only 0, 1 and 2 become a Scope.
            if (scope > 2) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(scope));
                core::log_record(core::LogLevel::Error, ESC,
                                 std::string("Unsupported Scope: 0x") + hex);
                return std::unexpected(
                    DecodeError::invalid_field("try_from", "Scope", "unsupported value"));
            }
            return ScardCall{EstablishContextCall{static_cast<Scope>(scope)}};
        }
        // The three codes share one layout and one result type. The ContextCall does not say which
        // of them it came from, so the caller has to keep the code.
        case C::ReleaseContext:
        case C::IsValidContext:
        case C::Cancel: {
            TRY_SC_VOID(ndr.context_ptr());
            TRY_SC(ctx, ndr.context_value());
            return ScardCall{ContextCall{ctx}};
        }
        case C::ListReadersA:
        case C::ListReadersW: {
            constexpr std::string_view ctx = ESC_CALL("ListReadersCall");
            ListReadersCall call;
            TRY_SC_VOID(ndr.context_ptr());
            // Kept until the groups are read, where the count in the value part must agree with
            // it.
            TRY_SC(c_bytes, ndr.u32(ctx));
            TRY_SC(groups, ndr.ptr());
            if (auto r = ndr.src.ensure(ctx, 8); !r) return std::unexpected(std::move(r).error());
            // The value 1 marks a null buffer; any other number is taken as not null.
            call.readers_is_null = ndr.src.read_u32() == 1;
            call.readers_size = ndr.src.read_u32();
            TRY_SC(context, ndr.context_value());
            call.context = context;
            // A null pointer has no value part. The groups then stay at their default, and the
            // byte count above is not compared with anything.
            if (groups != 0) {
                TRY_SC(count, ndr.u32(ctx));
                // With 10 in the pointer part and 12 here, for instance, the call is refused
                // before any text is read.
                if (count != c_bytes) {
                    return std::unexpected(DecodeError::invalid_field(
                        ctx, "decode", "mismatched reader groups length in NDR pointer and value"));
                }
                TRY_SC(list, pdu::utils::read_multistring(ndr.src, set));
                call.groups = std::move(list);
            }
            return ScardCall{std::move(call)};
        }
        case C::GetStatusChangeA:
        case C::GetStatusChangeW: {
            constexpr std::string_view ctx = ESC_CALL("GetStatusChangeCall");
            GetStatusChangeCall call;
            TRY_SC_VOID(ndr.context_ptr());
            if (auto r = ndr.src.ensure(ctx, 8); !r) return std::unexpected(std::move(r).error());
            call.timeout = ndr.src.read_u32();
            (void)ndr.src.read_u32();  // cReaders
            TRY_SC(states_ptr, ndr.ptr());
            (void)states_ptr;
            TRY_SC(context, ndr.context_value());
            call.context = context;
            // This count drives the loop; the cReaders number in the pointer part was read merely
            // to step over it.
            TRY_SC(count, ndr.u32(ctx));
            // No reserve from the count: each state needs 52 bytes that must be present.
            for (std::uint32_t i = 0; i < count; ++i) {
                TRY_SC(reader_ptr, ndr.ptr());
                (void)reader_ptr;
                // Three 32-bit numbers and the 36 bytes of atr make 48; together with the referent
                // id above, an entry takes 52.
                if (auto r =
                        ndr.src.ensure("tessel_rdpdr::pdu::esc::ReaderStateCommonCall::decode", 48);
                    !r) {
                    return std::unexpected(std::move(r).error());
                }
                ReaderState st;
                st.current_state = ndr.src.read_u32();
                st.event_state = ndr.src.read_u32();
                st.atr_length = ndr.src.read_u32();
                // The field has a fixed width, so all 36 bytes are consumed whatever atr_length
                // says.
                st.atr = ndr.src.read_array<36>();
                call.states.push_back(st);
            }
            // The names follow after the last fixed entry, not beside their own one. For two
            // readers the order is entry 0, entry 1, name 0, name 1, hence the second pass.
            for (auto& st : call.states) {
                TRY_SC(name, ndr.string(set));
                st.reader = std::move(name);
            }
            return ScardCall{std::move(call)};
        }
        case C::ConnectA:
        case C::ConnectW: {
            ConnectCall call;
            // The reader's pointer comes ahead of the context here, unlike in the reader list and
            // status calls. If both are non-null, the reader has id 0x00020000 and the context
            // 0x00020004; the values below keep that order.
            TRY_SC(reader_ptr, ndr.ptr());
            (void)reader_ptr;
            TRY_SC_VOID(ndr.context_ptr());
            constexpr std::string_view ctx =
                "<tessel_rdpdr::pdu::esc::ConnectCommon as "
                "tessel_rdpdr::pdu::esc::ndr::Decode>::decode_ptr";
            if (auto r = ndr.src.ensure(ctx, 8); !r) return std::unexpected(std::move(r).error());
            call.share_mode = ndr.src.read_u32();
            call.preferred_protocols = ndr.src.read_u32();
            TRY_SC(reader, ndr.string(set));
            call.reader = std::move(reader);
            TRY_SC(context, ndr.context_value());
            call.context = context;
            return ScardCall{std::move(call)};
        }
        case C::Disconnect:
        case C::BeginTransaction:
        case C::EndTransaction: {
            TRY_SC_VOID(ndr.handle_ptr());
            // The disposition stands between the two halves of the handle, so it has to be read
            // before handle_value().
            TRY_SC(disposition, ndr.u32(ESC_CALL("HCardAndDispositionCall")));
            TRY_SC(handle, ndr.handle_value());
            return ScardCall{HCardAndDispositionCall{handle, disposition}};
        }
        case C::StatusA:
        case C::StatusW: {
            constexpr std::string_view ctx = ESC_CALL("StatusCall");
            StatusCall call;
            TRY_SC_VOID(ndr.handle_ptr());
            // Three plain numbers of 4 bytes close the pointer part. The record ends with the
            // handle's value and has no text.
            if (auto r = ndr.src.ensure(ctx, 12); !r) return std::unexpected(std::move(r).error());
            call.reader_names_is_null = ndr.src.read_u32() == 1;
            call.reader_length = ndr.src.read_u32();
            call.atr_length = ndr.src.read_u32();
            TRY_SC(handle, ndr.handle_value());
            call.handle = handle;
            return ScardCall{call};
        }
        case C::Transmit: {
            constexpr std::string_view ctx = ESC_CALL("TransmitCall");
            TransmitCall call;
            TRY_SC_VOID(ndr.handle_ptr());
            TRY_SC(send_pci, ndr.io_request_ptr());
            // Read to move past it; the size of send_buffer comes from the count in front of the
            // data.
            TRY_SC(send_length, ndr.u32(ctx));
            (void)send_length;
            TRY_SC(send_ptr, ndr.ptr());
            (void)send_ptr;
            // Unlike the other ids of this record, this one is kept, because it decides whether a
            // receive request follows at the end.
            TRY_SC(recv_ptr, ndr.ptr());
            if (auto r = ndr.src.ensure(ctx, 8); !r) return std::unexpected(std::move(r).error());
            call.recv_buffer_is_null = ndr.src.read_u32() == 1;
            call.recv_length = ndr.src.read_u32();
            TRY_SC(handle, ndr.handle_value());
            call.handle = handle;
            call.send_pci = std::move(send_pci.first);
            // The extra bytes of the send request come after the handle's value and before the
            // send buffer. The length is still readable in send_pci.second, since only the first
            // half of the pair was moved from.
            TRY_SC_VOID(ndr.io_request_value(call.send_pci, send_pci.second));
            TRY_SC(count, ndr.u32(ctx));
            TRY_SC(buffer, ndr.bytes(ctx, count));
            call.send_buffer = std::move(buffer);
            // The receive request lies wholly behind the other values, pointer part and extra
            // bytes together. Its own referent continues the running sequence: after two for the
            // handle and one each for send_pci, the send buffer and this pointer, the next id is
            // 0x00020014.
            if (recv_ptr != 0) {
                TRY_SC(recv, ndr.io_request_ptr());
                TRY_SC_VOID(ndr.io_request_value(recv.first, recv.second));
                call.recv_pci = std::move(recv.first);
            }
            return ScardCall{std::move(call)};
        }
        case C::ReadCacheA:
        case C::ReadCacheW: {
            constexpr std::string_view ptr_ctx =
                "<tessel_rdpdr::pdu::esc::ReadCacheCommon as "
                "tessel_rdpdr::pdu::esc::ndr::Decode>::decode_ptr";
            constexpr std::string_view val_ctx =
                "<tessel_rdpdr::pdu::esc::ReadCacheCommon as "
                "tessel_rdpdr::pdu::esc::ndr::Decode>::decode_value";
            ReadCacheCall call;
            // Three referents come in the order name, context, card identifier, and the values
            // below follow in that order.
            TRY_SC(name_ptr, ndr.ptr());
            (void)name_ptr;
            TRY_SC_VOID(ndr.context_ptr());
            TRY_SC(card_ptr, ndr.ptr());
            (void)card_ptr;
            if (auto r = ndr.src.ensure(ptr_ctx, 12); !r)
                return std::unexpected(std::move(r).error());
            call.freshness_counter = ndr.src.read_u32();
            call.data_is_null = ndr.src.read_u32() == 1;
            call.data_length = ndr.src.read_u32();
            TRY_SC(name, ndr.string(set));
            call.lookup_name = std::move(name);
            TRY_SC(context, ndr.context_value());
            call.context = context;
            // The identifier is 16 raw bytes with no count in front, so it needs just this one
            // check.
            if (auto r = ndr.src.ensure(val_ctx, 16); !r)
                return std::unexpected(std::move(r).error());
            call.card_identifier = ndr.src.read_array<16>();
            return ScardCall{std::move(call)};
        }
        case C::WriteCacheA:
        case C::WriteCacheW: {
            constexpr std::string_view ptr_ctx =
                "<tessel_rdpdr::pdu::esc::WriteCacheCommon as "
                "tessel_rdpdr::pdu::esc::ndr::Decode>::decode_ptr";
            constexpr std::string_view val_ctx =
                "<tessel_rdpdr::pdu::esc::WriteCacheCommon as "
                "tessel_rdpdr::pdu::esc::ndr::Decode>::decode_value";
            WriteCacheCall call;
            TRY_SC(name_ptr, ndr.ptr());
            (void)name_ptr;
            TRY_SC_VOID(ndr.context_ptr());
            TRY_SC(card_ptr, ndr.ptr());
            (void)card_ptr;
            if (auto r = ndr.src.ensure(ptr_ctx, 8); !r)
                return std::unexpected(std::move(r).error());
            call.freshness_counter = ndr.src.read_u32();
            (void)ndr.src.read_u32();  // cbDataLen, unused
            // The data pointer stands after the two numbers, as the fourth referent of the record;
            // its value part likewise comes last.
            TRY_SC(data_ptr, ndr.ptr());
            (void)data_ptr;
            TRY_SC(name, ndr.string(set));
            call.lookup_name = std::move(name);
            TRY_SC(context, ndr.context_value());
            call.context = context;
            if (auto r = ndr.src.ensure(val_ctx, 16); !r)
                return std::unexpected(std::move(r).error());
            call.card_identifier = ndr.src.read_array<16>();
            // The amount of data is taken from this count and not from the length skipped in the
            // pointer part.
            TRY_SC(count, ndr.u32(val_ctx));
            TRY_SC(data, ndr.bytes(val_ctx, count));
            call.data = std::move(data);
            return ScardCall{std::move(call)};
        }
        case C::GetReaderIcon:
        case C::GetDeviceTypeId: {
            TRY_SC_VOID(ndr.context_ptr());
            TRY_SC(name_ptr, ndr.ptr());
            (void)name_ptr;
            TRY_SC(context, ndr.context_value());
            // These two codes have no A and W variants, so the character set is fixed here and not
            // taken from set_of().
            TRY_SC(name, ndr.string(CharacterSet::Unicode));
            if (code == C::GetReaderIcon)
                return ScardCall{GetReaderIconCall{context, std::move(name)}};
            return ScardCall{GetDeviceTypeIdCall{context, std::move(name)}};
        }
        // ScardCall::decode sends no code here as long as has_record() and the cases above agree.
        default:
            return ScardCall{UnsupportedScardCall{code}};
    }
}

// Has to be kept in step with decode_record: a code missing here is never decoded, even if it has
// a case there.
bool has_record(ScardIoCtlCode code) {
    using C = ScardIoCtlCode;
    switch (code) {
        case C::EstablishContext:
        case C::ReleaseContext:
        case C::IsValidContext:
        case C::ListReadersA:
        case C::ListReadersW:
        case C::GetStatusChangeA:
        case C::GetStatusChangeW:
        case C::Cancel:
        case C::ConnectA:
        case C::ConnectW:
        case C::Disconnect:
        case C::BeginTransaction:
        case C::EndTransaction:
        case C::StatusA:
        case C::StatusW:
        case C::Transmit:
        // Listed although decode_record has no case for it, because ScardCall::decode answers it
        // before the headers are read.
        case C::AccessStartedEvent:
        case C::ReadCacheA:
        case C::ReadCacheW:
        case C::WriteCacheA:
        case C::WriteCacheW:
        case C::GetReaderIcon:
        case C::GetDeviceTypeId:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::expected<ScardCall, core::DecodeError> ScardCall::decode(ScardIoCtlCode code,
                                                              core::ReadCursor& src) {
    // A known code without a record is a successful result, not an error. No byte is consumed, so
    // the cursor stays at the start of the call's data.
    if (!has_record(code)) {
        // The name is dereferenced without a test, which relies on the code being one that
        // from_u32 accepted.
        core::log_record(
            core::LogLevel::Warn, ESC, "Unsupported ScardIoCtlCode",
            {{"io_ctl_code",
              std::string(*scard_io_ctl_code_name(static_cast<std::uint32_t>(code)))}});
        return ScardCall{UnsupportedScardCall{code}};
    }
    // This call has to be caught before read_rpce_headers, as its data is not read as a header.
    // With 2 bytes left the skip is min(4, 2) = 2, and with none it is 0.
    if (code == ScardIoCtlCode::AccessStartedEvent) {
        // Four bytes the client does not use; the skip stops at the end of the data.
        src.advance(std::min<std::size_t>(4, src.len()));
        return ScardCall{AccessStartedEventCall{}};
    }
    if (auto r = read_rpce_headers(src); !r) return std::unexpected(std::move(r).error());
    // A fresh reader for every call, so the referent ids are expected to start at 0x00020000
    // again.
    Ndr ndr{src};
    return decode_record(code, ndr);
}

}  // namespace tessel::rdpdr
