// TSRequest encoding and the decoder's checks, TSCredentials, and the SPNEGO tokens.
#include "tessel/sspi/ts_request.hpp"

#include <gtest/gtest.h>

#include "support/hex_text.hpp"
#include "tessel/sspi/spnego.hpp"

namespace tessel::sspi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tessel::async::TsRequest;

using tolvarin::testing::from_hex;

TEST(TsRequest, EncodesEveryFieldAndDecodesItBack) {
    TsRequest r;
    r.version = 6;
    r.nego_token = Bytes{1, 2};
    r.auth_info = Bytes{3};
    r.pub_key_auth = Bytes(200, 7);  // a two-octet length
    r.error_code = 0xC000006D;       // negative on the wire: 4 bytes
    std::array<std::uint8_t, 32> nonce{};
    nonce[31] = 9;
    r.client_nonce = nonce;
    const auto der = encode_ts_request(r);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 14),
              from_hex("30 82 01 10 a0 03 02 01 06 a1 0a 30 08 30"));
    auto back = decode_ts_request(der);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r);
}

TEST(TsRequest, DecoderChecks) {
    struct Case {
        const char* name;
        std::string frame;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {"version 2 ignores errorCode and nonce", "30 0b a0 03 02 01 02 a4 04 02 02 00 05", ""},
        {"first field not [0]", "30 05 a1 03 02 01 06", "invalid contextual tag identifier"},
        {"version not an INTEGER", "30 05 a0 03 04 01 06", "invalid universal tag identifier"},
        {"integer of 5 bytes", "30 09 a0 07 02 05 00 00 00 00 06", "invalid integer len"},
        {"field past the end", "30 05 a0 09 02 01 06", "failed to fill whole buffer"},
        {"negoTokens not a SEQUENCE", "30 0b a0 03 02 01 06 a1 04 31 02 30 00",
         "invalid sequence tag identifier"},
        {"negoToken without [0]", "30 0d a0 03 02 01 06 a1 06 30 04 30 02 a1 00",
         "invalid contextual tag identifier"},
        {"length of the length", "30 06 a0 04 02 83 00 01", "invalid length of the length"},
        {"length too big", "30 09 a0 03 02 01 06 a2 82 ff fc", "the length is too big"},
        {"authInfo not an OCTET STRING", "30 09 a0 03 02 01 06 a2 02 02 00",
         "invalid universal tag identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_ts_request(from_hex(c.frame));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_FALSE(r->error_code);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(TsRequest, ClientNonceMustBe32BytesFromVersion5) {
    Bytes nonce31 = from_hex("30 2a a0 03 02 01 05 a5 23 04 21");
    nonce31.resize(nonce31.size() + 31, 0);
    // Fix the lengths for 31 bytes: outer 0x28, [5] 0x21, OCTET STRING 0x1f.
    nonce31[1] = 0x28;
    nonce31[8] = 0x21;
    nonce31[10] = 0x1f;
    auto r = decode_ts_request(nonce31);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Got ClientNonce with invalid length: 31");
    // Version 4: the field is not looked for.
    nonce31[6] = 4;
    EXPECT_TRUE(decode_ts_request(nonce31));
}

TEST(TsCredentials, PasswordCredentialsLayout) {
    const auto d = encode_password_credentials(Bytes{'D', 0}, Bytes{'U', 0}, Bytes{'P', 0});
    EXPECT_EQ(d,
              from_hex("30 1d a0 03 02 01 01 a1 16 04 14 30 12 a0 04 04 02 44 00 a1 04 04 02 55 00 "
                       "a2 04 04 02 50 00"));
}

TEST(Spnego, InitOffersNtlmAndResponsesReadBack) {
    const auto init = spnego::neg_token_init(Bytes{'N'});
    EXPECT_EQ(init,
              from_hex("60 21 06 06 2b 06 01 05 05 02 a0 17 30 15 a0 0e 30 0c 06 0a 2b 06 01 04 "
                       "01 82 37 02 02 0a a2 03 04 01 4e"));
    const Bytes token = {'A'};
    const Bytes mic(16, 1);
    const auto resp = spnego::neg_token_resp(std::span<const std::uint8_t>(token),
                                             std::span<const std::uint8_t>(mic));
    auto back = spnego::read_neg_token_resp(resp);
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->state);
    EXPECT_EQ(back->response_token, token);
    EXPECT_EQ(back->mech_list_mic, mic);
    auto server = spnego::read_neg_token_resp(
        from_hex("a1 15 30 13 a0 03 0a 01 01 a1 0c 06 0a 2b 06 01 04 01 82 37 02 02 0a"));
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->state, spnego::ACCEPT_INCOMPLETE);
    EXPECT_TRUE(spnego::is_ntlm_oid(*server->supported_mech));
    auto bad = spnego::read_neg_token_resp(from_hex("a1 05 30 03 a0 01 0a"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "SPNEGO negState: failed to fill whole buffer");
}

}  // namespace
}  // namespace tessel::sspi
