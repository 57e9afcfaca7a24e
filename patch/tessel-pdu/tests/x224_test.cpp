// TPKT, TPDU and X.224 frames, and the connection negotiation PDUs.
#include "tessel/pdu/x224.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/pdu/nego.hpp"

// g++ 12 reports optional members of aggregate tables as maybe-uninitialized (a known false
// positive of its destructor analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessel::pdu {
namespace {

using testing::hex;

// Pins the byte layout and exact error texts of connection frames by running tables of named rows
// through the codec. Requests are encoded, compared with fixture bytes and decoded back, while
// confirms are only decoded and reduced to a short string for comparison. Later tests cover
// protocol names and the frame size limits. Lengths nest: the TPKT length counts the whole frame,
// and LI counts what follows its own byte. In the first row 4 + 1 + 14 gives 0x13.
TEST(X224, ConnectionRequestFixtures) {
    using nego::SecurityProtocol;
    struct Case {
        const char* name;
        // Rows fill this in the order line data (cookie, routing token or none), flags, protocol.
        nego::ConnectionRequest req;
        // Serves as both the expected encoder output and the decoder input. In the "eltons" row
        // the line takes 17 + 6 + 2 = 25 bytes, so LI is 6 + 25 + 8 = 39 (0x27) and the frame is
        // 44 (0x2c).
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"tls and credssp, no line",
         {std::nullopt,
          {},
          {SecurityProtocol::SSL | SecurityProtocol::HYBRID | SecurityProtocol::HYBRID_EX}},
         hex("03 00 00 13 0E E0 00 00 00 00 00 01 00 08 00 0B 00 00 00")},
        // The public documents' example: cookie "eltons", standard security.
        {"cookie",
         {nego::Cookie{"eltons"}, {}, {0}},
         hex("03 00 00 2c 27 e0 00 00 00 00 00 43 6f 6f 6b 69 65 3a 20 6d 73 74 73 68 61 73 68 3d"
             "65 6c 74 6f 6e 73 0d 0a 01 00 08 00 00 00 00 00")},
        {"one-letter cookie",
         {nego::Cookie{"u"}, {}, {SecurityProtocol::SSL}},
         hex("03 00 00 27 22 e0 00 00 00 00 00 43 6f 6f 6b 69 65 3a 20 6d 73 74 73 68 61 73 68 3d"
             "75 0d 0a 01 00 08 00 01 00 00 00")},
        {"routing token",
         {nego::RoutingToken{"ab"}, {}, {SecurityProtocol::SSL}},
         hex("03 00 00 24 1f e0 00 00 00 00 00 43 6f 6f 6b 69 65 3a 20 6d 73 74 73 3d 61 62 0d 0a"
             "01 00 08 00 01 00 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const x224::X224<nego::ConnectionRequest> frame{c.req};
        // The announced size is checked separately from the bytes, because callers may allocate
        // from it before encoding.
        EXPECT_EQ(frame.size(), c.bytes.size());
        auto out = core::encode_vec(frame);
        // A failed ASSERT leaves the whole test, so later rows do not run; it has to come before
        // the dereference, which is undefined on an error.
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, c.bytes);
        auto back = core::decode<x224::X224<nego::ConnectionRequest>>(c.bytes);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->pdu.protocol, c.req.protocol);
        // Only the presence of the cookie or token is compared after decoding, so a change to its
        // text on the way back would not fail here.
        EXPECT_EQ(back->pdu.nego_data.has_value(), c.req.nego_data.has_value());
    }
}

// Each row breaks one rule and must fail at encoding. A CR LF inside the name would end the line
// early, which is why control characters are refused. The NUL row passes an explicit length of 3,
// since a plain literal would stop at the NUL and become a valid "a".
TEST(X224, ConnectionRequestRefusals) {
    struct Case {
        const char* name;
        nego::ConnectionRequest req;
        const char* error;
    };
    const Case cases[] = {
        {"CR LF in cookie",
         {nego::Cookie{"bob\r\nX: y"}, {}, {1}},
         "[ConnectionRequest] invalid `cookie`: control character"},
        {"NUL in cookie",
         {nego::Cookie{std::string("a\0b", 3)}, {}, {1}},
         "[ConnectionRequest] invalid `cookie`: control character"},
        {"DEL in token",
         {nego::RoutingToken{"a\x7f"}, {}, {1}},
         "[ConnectionRequest] invalid `routing token`: control character"},
        {"correction info",
         {std::nullopt, {nego::RequestFlags::CORRECTION_INFO_PRESENT}, {1}},
         "[ConnectionRequest] invalid `flags`: CORRECTION_INFO_PRESENT is not supported"},
        // 17 + 223 + 2 = 242 bytes of line: LI 256.
        {"line too long",
         {nego::Cookie{std::string(223, 'a')}, {}, {1}},
         "[<tessel_pdu::x224::X224<_> as tessel_core::encode::Encode>::encode] invalid `length "
         "indicator`: too many elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = core::encode_vec(x224::X224<nego::ConnectionRequest>{c.req});
        // Must stop the test on success, as error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(out.has_value());
        // The full text is compared, so rewording a message or its context breaks this table.
        EXPECT_EQ(out.error().to_string(), c.error);
    }
    // 241 bytes of line is the most that fits.
    EXPECT_TRUE(core::encode_vec(x224::X224<nego::ConnectionRequest>{
                                     {nego::Cookie{std::string(222, 'a')}, {}, {1}}})
                    .has_value());
}

TEST(X224, ConnectionConfirmResults) {
    // In "li too small", LI 2 cannot hold the 6 fixed bytes. In "li beyond tpkt", 4 + 1 + 9 = 14
    // exceeds the declared 11. In "frame longer than input", 0x20 - 4 = 28 bytes are wanted after
    // the TPKT header and 7 are there. A confirm without negotiation data decodes as a response
    // with zero flags and protocol.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string expect;  // "rsp flags protocol", "fail code" or the error text
    };
    const Case cases[] = {
        {"response", hex("03 00 00 13 0e d0 00 00 12 34 00 02 01 08 00 08 00 00 00"), "rsp 1 8"},
        {"no negotiation data", hex("03 00 00 0b 06 d0 00 00 12 34 00"), "rsp 0 0"},
        {"failure", hex("03 00 00 13 0e d0 00 00 12 34 00 03 00 08 00 05 00 00 00"), "fail 5"},
        {"unknown type", hex("03 00 00 13 0e d0 00 00 12 34 00 07 00 08 00 05 00 00 00"),
         "[Server X.224 Connection Confirm] invalid message type (7)"},
        {"short negotiation", hex("03 00 00 0f 0a d0 00 00 12 34 00 02 00 08 00"),
         "[Server X.224 Connection Confirm] not enough bytes provided to decode: received 4 "
         "bytes, expected 8 bytes"},
        {"data tpdu instead", hex("03 00 00 0b 06 f0 80 00 00 00 00"),
         "[TpduHeader] invalid message type (240)"},
        {"li too small", hex("03 00 00 0b 02 d0 00 00 00 00 00"),
         "[TpduHeader] invalid `li`: fixed part bigger than total header size"},
        {"li beyond tpkt", hex("03 00 00 0b 09 d0 00 00 00 00 00"),
         "[TpduHeader] invalid `li`: tpdu length greater than tpkt length"},
        {"li 255", hex("03 00 01 10 ff d0 00 00 00 00 00"), "x"},
        {"tpkt version", hex("02 00 00 0b 06 d0 00 00 00 00 00"),
         "[TPKT version] unsupported version (2)"},
        {"short tpkt", hex("03 00 00"),
         "[tessel_pdu::tpkt::TpktHeader::read] not enough bytes provided to decode: received 3 "
         "bytes, expected 4 bytes"},
        {"frame longer than input", hex("03 00 00 20 06 d0 00 00 00 00 00"),
         "[<tessel_pdu::x224::X224<_> as tessel_core::decode::Decode<'_>>::decode] not enough "
         "bytes provided to decode: received 7 bytes, expected 28 bytes"},
        {"short tpdu", hex("03 00 00 06 06 d0"),
         "[tessel_pdu::tpdu::TpduHeader::read] not enough bytes provided to decode: received 2 "
         "bytes, expected 3 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the table is const and one row is altered below.
        std::vector<std::uint8_t> bytes = c.bytes;
        std::string expect = c.expect;
        // This row's "x" is a placeholder replaced here. Its TPKT header declares 0x110 = 272
        // bytes, so the input is padded with zeros to that size; otherwise the missing bytes could
        // be reported instead of the LI. 272 also exceeds 4 + 1 + 255 = 260, which keeps the
        // "greater than tpkt length" error out of the way.
        if (std::string_view(c.name) == "li 255") {
            bytes.resize(0x110, 0);
            expect =
                "[TpduHeader] invalid `li`: unsupported X.224 extension (suggested by LI "
                "field set to 255)";
        }
        core::ReadCursor cur{bytes};
        auto r = x224::X224<nego::ConnectionConfirm>::decode(cur);
        std::string got = "error";
        if (r) {
            // Success and failure are both decoded values: a server's refusal arrives as a
            // NegFailure inside a successful result, not as a decode error.
            if (const auto* rsp = std::get_if<nego::NegResponse>(&r->pdu.result)) {
                got = "rsp " + std::to_string(rsp->flags.bits) + " " +
                      std::to_string(rsp->protocol.bits);
            } else {
                got = "fail " + std::to_string(std::get<nego::NegFailure>(r->pdu.result).code);
            }
        } else {
            got = r.error().to_string();
        }
        EXPECT_EQ(got, expect);
    }
    // Reuses the table's "response" frame, which decodes whole, so the helper starts from valid
    // input.
    testing::expect_truncations_fail_and_flips_survive(
        hex("03 00 00 13 0e d0 00 00 12 34 00 02 01 08 00 08 00 00 00"),
        [](core::ReadCursor& c) { return x224::X224<nego::ConnectionConfirm>::decode(c); });
}

// Zero has a name of its own instead of an empty string, and bits without a name are kept as a hex
// term: 0x41 is 0x01 (SSL) plus 0x40.
TEST(X224, SecurityProtocolDisplay) {
    using nego::SecurityProtocol;
    EXPECT_EQ(SecurityProtocol{0}.to_string(), "STANDARD_RDP_SECURITY");
    EXPECT_EQ(SecurityProtocol{0x0B}.to_string(), "SSL | HYBRID | HYBRID_EX");
    EXPECT_EQ(SecurityProtocol{0x10}.to_string(), "RDSAAD");
    EXPECT_EQ(SecurityProtocol{0x41}.to_string(), "SSL | 0x40");
}

TEST(X224, DataFrameLimits) {
    // A data frame adds 7 bytes, 4 of TPKT and 3 of TPDU header. 65529 + 7 = 65536, one more than
    // the 16-bit packet length can hold.
    std::vector<std::uint8_t> big(0xFFFF - 6, 0);
    auto out = core::encode_vec(x224::X224<x224::X224Data>{{big}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(),
              "[<tessel_pdu::x224::X224<_> as tessel_core::encode::Encode>::encode] invalid "
              "`packet length`: too many elements");
    // One byte less gives 65528 + 7 = 65535, the largest frame.
    big.pop_back();
    // An encoding failure turns into an empty vector, so it shows up as size 0 in the comparison.
    EXPECT_EQ(core::encode_vec(x224::X224<x224::X224Data>{{big}})
                  .value_or(std::vector<std::uint8_t>{})
                  .size(),
              0xFFFFu);
    // A short output buffer is a NotEnoughBytes of the frame, not a partial write.
    std::array<std::uint8_t, 8> small{};
    const std::array<std::uint8_t, 4> data{1, 2, 3, 4};
    // Four data bytes need 4 + 7 = 11, three more than the buffer has.
    auto e = core::encode(x224::X224<x224::X224Data>{{data}}, small);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(),
              "[<tessel_pdu::x224::X224<_> as tessel_core::encode::Encode>::encode] not enough "
              "bytes provided to decode: received 8 bytes, expected 11 bytes");
}

}  // namespace
}  // namespace tessel::pdu
