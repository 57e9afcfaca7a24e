// Smart-card call decoding: referent sequences, headers, lengths and the unsupported codes.
#include "tessel/rdpdr/scard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/log.hpp"

namespace tessel::rdpdr {
namespace {

using Vec = std::vector<std::uint8_t>;

Vec cat(std::initializer_list<Vec> parts) {
    Vec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Vec u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
// The call stands at byte 56 of the message: 56 bytes of filler keep the alignment true.
Vec at56(const Vec& call) {
    // The filler is never decoded; decode below steps over it.
    return cat({Vec(56, 0), call});
}
// An 8-byte stream header, where 0x10 marks little-endian data, and an 8-byte type header. The
// length 8 in the type header stays the same for every body, so decoding must not depend on it.
const Vec HEADERS = cat({{1, 0x10, 8, 0}, u32(0xCCCCCCCC), u32(8), u32(0)});

// Copies of the records: a message may be a text built for the record.
struct Log {
    core::LogLevel level;
    std::string message;
};
// Puts the previous sink back when it goes out of scope. The sink holds this, so the object must
// not be copied or moved while it is installed.
struct Recorded {
    std::vector<Log> logs;
    core::LogSink previous;
    Recorded() {
        previous = core::set_log_sink([this](const core::LogRecord& r) {
            logs.push_back({r.level, std::string(r.message)});
        });
    }
    ~Recorded() { (void)core::set_log_sink(previous); }
};

// Advances a cursor over the whole message instead of passing a slice, so positions still count
// from the message start. The bytes must number at least 56.
std::expected<ScardCall, core::DecodeError> decode(ScardIoCtlCode code, const Vec& bytes) {
    core::ReadCursor src{bytes};
    src.advance(56);
    return ScardCall::decode(code, src);
}

// The fixed fields come first, with a referent for each pointer; the data they point to follows in
// the same order, the reader name and then the context. The name's counts say 5 but only 4 units
// are present, so reading 5 would take two bytes of the context's length.
Vec connect_w(std::uint32_t reader_ptr, std::uint32_t context_ptr) {
    return at56(cat({HEADERS,
                     u32(reader_ptr),
                     u32(4),
                     u32(context_ptr),
                     u32(2),
                     u32(3),
                     u32(5),
                     u32(0),
                     u32(5),
                     {'A', 0, 'B', 0, 'C', 0, 0, 0},
                     u32(4),
                     u32(0x77)}));
}

TEST(ScardCall, Decodes) {
    Recorded rec;
    // The first referent is 0x00020000 and each further one is 4 higher.
    auto ok = decode(ScardIoCtlCode::ConnectW, connect_w(0x00020000, 0x00020004));
    ASSERT_TRUE(ok) << ok.error().to_string();
    const auto* c = ok->get_if<ConnectCall>();
    ASSERT_NE(c, nullptr);
    // The counts announce 5 characters; the text ends at its NUL after the third.
    EXPECT_EQ(c->reader, "ABC");
    // This value is right only if the cursor stopped just behind the name's NUL, so it checks the
    // string reader as well.
    EXPECT_EQ(c->context.value, 0x77u);
    EXPECT_EQ(c->share_mode, 2u);

    auto establish = decode(ScardIoCtlCode::EstablishContext, at56(cat({HEADERS, u32(2)})));
    ASSERT_TRUE(establish);
    EXPECT_EQ(establish->get_if<EstablishContextCall>()->scope, Scope::System);

    // This call decodes from no bytes at all, so it must not ask for the two headers.
    auto access = decode(ScardIoCtlCode::AccessStartedEvent, at56({}));
    EXPECT_TRUE(access && access->get_if<AccessStartedEventCall>());

    auto reconnect = decode(ScardIoCtlCode::Reconnect, at56({}));
    ASSERT_TRUE(reconnect);
    EXPECT_NE(reconnect->get_if<UnsupportedScardCall>(), nullptr);
    // The recorder spans the whole test, so a single record also shows that the three calls before
    // Reconnect logged nothing. A known but unsupported code is a warning, not a decode error.
    ASSERT_EQ(rec.logs.size(), 1u);
    EXPECT_EQ(rec.logs[0].level, core::LogLevel::Warn);
}

TEST(ScardCall, Errors) {
    struct Case {
        const char* what;
        ScardIoCtlCode code;
        Vec bytes;
        std::string text;
        std::size_t error_logs;
    };
    // A null pointer uses up no referent: with a null reader the context is expected at
    // 0x00020000, so 0x00020004 fails. In the last case the final count claims 4294967295 bytes
    // and none follow, which must end in an error.
    const std::vector<Case> cases = {
        {"context referent out of sequence", ScardIoCtlCode::ConnectW,
         connect_w(0x00020000, 0x00020000), "[decode_ptr] invalid `ptr`: ptr != expect_ptr", 0},
        {"null reader, then the context must be the first referent", ScardIoCtlCode::ConnectW,
         connect_w(0, 0x00020004), "[decode_ptr] invalid `ptr`: ptr != expect_ptr", 0},
        {"scope 3", ScardIoCtlCode::EstablishContext, at56(cat({HEADERS, u32(3)})),
         "[try_from] invalid `Scope`: unsupported value", 1},
        {"big-endian stream", ScardIoCtlCode::EstablishContext,
         at56(cat({{1, 0x00, 8, 0}, u32(0), u32(8), u32(0), u32(0)})),
         "[decode] invalid `StreamHeader`: server returned big-endian data, parsing not "
         "implemented",
         0},
        {"unknown endianness", ScardIoCtlCode::EstablishContext,
         at56(cat({{1, 0x11, 8, 0}, u32(0), u32(8), u32(0), u32(0)})),
         "[try_from] invalid `RpceEndianness`: unsupported value", 0},
        {"cbContext 8", ScardIoCtlCode::ReleaseContext,
         at56(cat({HEADERS, u32(8), u32(0x00020000)})),
         "[<tessel_rdpdr::pdu::esc::ScardContext as tessel_rdpdr::pdu::esc::ndr::Decode>::"
         "decode_ptr] invalid `decode_ptr`: unsupported value length in ScardContext",
         1},
        {"short type header", ScardIoCtlCode::ReleaseContext,
         at56(cat({{1, 0x10, 8, 0}, u32(0), u32(8)})),
         "[tessel_rdpdr::pdu::esc::rpce::TypeHeader::decode] not enough bytes provided to "
         "decode: received 4 bytes, expected 8 bytes",
         0},
        {"send buffer longer than the data", ScardIoCtlCode::Transmit,
         at56(cat({HEADERS, u32(4), u32(0x00020000), u32(4), u32(0x00020004), u32(1), u32(0),
                   u32(0), u32(16), u32(0x00020008), u32(0), u32(0), u32(0), u32(4), u32(1), u32(4),
                   u32(2), u32(0xFFFFFFFF)})),
         "[<tessel_rdpdr::pdu::esc::TransmitCall as "
         "tessel_rdpdr::pdu::esc::rpce::HeaderlessDecode>::headerless_decode] not enough bytes "
         "provided to decode: received 0 bytes, expected 4294967295 bytes",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One recorder for each case, so the error count does not carry over from the case before.
        Recorded rec;
        auto r = decode(c.code, c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
        std::size_t errors = 0;
        for (const auto& l : rec.logs) errors += l.level == core::LogLevel::Error;
        // Checked before the truncation loop, whose decodes write to the same recorder and could
        // add records.
        EXPECT_EQ(errors, c.error_logs);
        // Every truncation fails too.
        for (std::size_t n = 56; n < c.bytes.size(); ++n) {
            EXPECT_FALSE(decode(
                c.code, Vec(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n))));
        }
    }
}

// A code outside the enumeration fails, whereas Reconnect above is in it and decodes as
// unsupported.
TEST(ScardIoCtlCodes, UnknownCodeFailsWithTwoErrorRecords) {
    Recorded rec;
    auto r = IoControlCodeTraits<ScardIoCtlCode>::from_u32(0x00090010);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string_alternate(),
              "[DeviceControlRequest] invalid `IoCtlCode`: invalid IoCtlCode, caused by: "
              "[try_from] invalid `ScardIoCtlCode`: unsupported value");
    // The records come innermost first, the one with the code in hex and then the general one,
    // while the error text names the outer error first and its cause after it.
    ASSERT_EQ(rec.logs.size(), 2u);
    EXPECT_EQ(rec.logs[0].message, "Unsupported ScardIoCtlCode: 0x90010");
    EXPECT_EQ(rec.logs[1].message, "Failed to parse IoCtlCode");
}

}  // namespace
}  // namespace tessel::rdpdr
