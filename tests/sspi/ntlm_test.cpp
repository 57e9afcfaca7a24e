// NTLMv2 against the test vectors of MS-NLMP section 4.2 (the user "User" of the domain
// "Domain" with the password "Password", server challenge 0123456789abcdef, client challenge
// aa.., session key 55.., time 0), and the CHALLENGE reader's refusals.
#include "tessel/sspi/ntlm.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/hex_text.hpp"
#include "tessel/pdu/license/license_crypto.hpp"
#include "tessel/sspi/md4.hpp"
#include "tessel/sspi/sspi_status.hpp"

namespace tessel::sspi {
namespace {

using tolvarin::testing::from_hex;
template <std::size_t N>
std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}
std::vector<std::uint8_t> u16(std::string_view s) {
    return *utf16le(s);
}

const Challenge8 SERVER_CHALLENGE = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
Challenge8 client_challenge() {
    Challenge8 c;
    c.fill(0xaa);
    return c;
}
Key16 session_key() {
    Key16 k;
    k.fill(0x55);
    return k;
}
// The server's AV pairs of the examples: NetBIOS domain "Domain", computer "Server", EOL.
const std::vector<std::uint8_t> TARGET_INFO =
    from_hex("02000c0044006f006d00610069006e00 01000c00530065007200760065007200 00000000");
// The CHALLENGE_MESSAGE of the examples.
const std::vector<std::uint8_t> CHALLENGE = from_hex(
    "4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef 0000000000000000 "
    "24002400 44000000 060070170000000f 530065007200760065007200"
    "02000c0044006f006d00610069006e00 01000c00530065007200760065007200 00000000");

TEST(Md4, KnownDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        const auto d = md4({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
        EXPECT_EQ(vec(d), from_hex(out));
    }
}

TEST(NtlmV2, ComputationsMatchTheExamples) {
    const Key16 nt = nt_hash(u16("Password"));
    EXPECT_EQ(vec(nt), from_hex("a4f49c406510bdcab6824ee7c30fd852"));
    const Key16 key = ntowf_v2(nt, u16("User"), u16("Domain"));
    EXPECT_EQ(vec(key), from_hex("0c868a403bfd7a93a3001ef22ef02e3f"));
    const auto r =
        ntlmv2_responses(key, SERVER_CHALLENGE, client_challenge(), 0, TARGET_INFO, false);
    EXPECT_EQ(std::vector<std::uint8_t>(r.lm.begin(), r.lm.end()),
              from_hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    EXPECT_EQ(std::vector<std::uint8_t>(r.nt.begin(), r.nt.begin() + 16),
              from_hex("68cd0ab851e51c96aabc927bebef6a1c"));
    EXPECT_EQ(vec(r.session_base_key), from_hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
}

TEST(NtlmV2, SealingMatchesTheExample) {
    SealingDirection out(session_key(), true);
    auto text = u16("Plaintext");
    const auto sig = out.seal(text);
    EXPECT_EQ(text, from_hex("54e50165bf1936dc996020c1811b0f06fb5f"));
    EXPECT_EQ(vec(sig), from_hex("010000007fb38ec5c55d497600000000"));
    // The other end opens it; a second message runs on with the next number.
    SealingDirection peer(session_key(), true);
    EXPECT_TRUE(peer.unseal(text, sig));
    EXPECT_EQ(text, u16("Plaintext"));
    auto again = u16("Plaintext");
    auto sig2 = out.seal(again);
    EXPECT_EQ(sig2[12], 1);
    again[0] ^= 1;
    EXPECT_FALSE(peer.unseal(again, sig2));
}

TEST(NtlmChallenge, ReadsTheExample) {
    auto c = read_challenge(CHALLENGE);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->flags, 0xe28a8233u);
    EXPECT_EQ(vec(c->server_challenge), vec(SERVER_CHALLENGE));
    EXPECT_EQ(c->target_name, u16("Server"));
    EXPECT_EQ(c->target_info, TARGET_INFO);
    EXPECT_FALSE(c->timestamp);
}

TEST(NtlmChallenge, RefusesBrokenMessages) {
    const auto with = [](std::size_t at, std::vector<std::uint8_t> bytes) {
        auto m = CHALLENGE;
        std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
        return m;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        const char* text;
    };
    const Case cases[] = {
        {"short", std::vector<std::uint8_t>(CHALLENGE.begin(), CHALLENGE.begin() + 47),
         "CHALLENGE_MESSAGE: 47 bytes, at least 48 expected"},
        {"signature", with(0, {'X'}), "CHALLENGE_MESSAGE: bad signature"},
        {"type", with(8, {3}), "CHALLENGE_MESSAGE: message type is not 2"},
        {"name offset", with(16, {0xff, 0xff, 0, 0}),
         "CHALLENGE_MESSAGE: TargetName outside the message"},
        {"info length", with(40, {0x25, 0}), "CHALLENGE_MESSAGE: TargetInfo outside the message"},
        {"pair runs past", with(0x44 + 2, {0x40}), "target info: AV pair value"},
        {"no end marker", with(0x44 + 32, {1, 0}), "target info: AV pair header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_challenge(c.message);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, SEC_E_INVALID_TOKEN);
        EXPECT_EQ(r.error().description, c.text);
    }
}

TEST(NtlmClient, AuthenticateCarriesTheResponsesKeyAndMic) {
    NtlmRandom fixed{client_challenge, session_key, [] { return std::uint64_t{0}; }};
    NtlmClient client(NtlmIdentity{u16("User"), u16("Domain"), u16("Password"), {}}, fixed);
    const auto negotiate = client.negotiate();
    EXPECT_EQ(negotiate.size(), 40u);
    auto m = client.authenticate(CHALLENGE);
    ASSERT_TRUE(m) << m.error().to_string();
    const auto field = [&](std::size_t at) {
        const std::size_t len = (*m)[at] | ((*m)[at + 1] << 8);
        const std::size_t off = (*m)[at + 4] | ((*m)[at + 5] << 8);
        return std::vector<std::uint8_t>(m->begin() + static_cast<std::ptrdiff_t>(off),
                                         m->begin() + static_cast<std::ptrdiff_t>(off + len));
    };
    EXPECT_EQ(field(28), u16("Domain"));
    EXPECT_EQ(field(36), u16("User"));
    // The NT response proves the key over its own temp (which carries our target info), and
    // the session key is sealed with the base key that follows from it.
    const auto nt = field(20);
    const Key16 key = ntowf_v2(nt_hash(u16("Password")), u16("User"), u16("Domain"));
    const std::vector<std::uint8_t> proof(nt.begin(), nt.begin() + 16);
    const std::vector<std::uint8_t> temp(nt.begin() + 16, nt.end());
    EXPECT_EQ(vec(hmac_md5(key, {SERVER_CHALLENGE, temp})), proof);
    EXPECT_EQ(field(52), tessel::pdu::license::rc4(hmac_md5(key, {proof}), session_key()));
    // MsvAvFlags announces the MIC.
    const auto flags_pair = from_hex("06000400 02000000");
    EXPECT_NE(std::search(nt.begin(), nt.end(), flags_pair.begin(), flags_pair.end()), nt.end());
    // MIC over the three messages with the MIC field zero.
    auto zeroed = *m;
    std::fill_n(zeroed.begin() + 72, 16, 0);
    const auto mic = hmac_md5(session_key(), {negotiate, CHALLENGE, zeroed});
    EXPECT_EQ(std::vector<std::uint8_t>(m->begin() + 72, m->begin() + 88), vec(mic));
}

}  // namespace
}  // namespace tessel::sspi
