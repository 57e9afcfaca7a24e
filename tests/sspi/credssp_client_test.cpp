// The CredSSP client against an in-memory server built from the NTLM primitives: the server
// recovers the session key from the AUTHENTICATE message (it knows the password), checks the
// client's public-key proof and answers its own, then opens the credentials. Both framings,
// old (key + 1) and new (hashed with the nonce) proofs, and a server that lies.
#include "tessel/sspi/credssp_client.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tessel/pdu/license/license_crypto.hpp"
#include "tessel/sspi/der.hpp"
#include "tessel/sspi/spnego.hpp"
#include "tessel/sspi/sspi_status.hpp"
#include "tessel/sspi/ts_request.hpp"

namespace tessel::sspi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tessel::async::ClientStateKind;
using tessel::async::TsRequest;

Bytes u16(std::string_view s) {
    return *utf16le(s);
}

// A CHALLENGE_MESSAGE with extended session security, key exchange, and AV pairs.
Bytes challenge_message() {
    Bytes info = {2, 0, 4, 0, 'D', 0, 'M', 0, 0, 0, 0, 0};
    Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 56, 0, 0, 0};
    const std::uint32_t flags = 0xE2898215;
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
    m.insert(m.end(), 8, 0);
    m.insert(m.end(), {static_cast<std::uint8_t>(info.size()), 0,
                       static_cast<std::uint8_t>(info.size()), 0, 56, 0, 0, 0});
    m.insert(m.end(), 8, 0);  // version
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

Bytes field(const Bytes& m, std::size_t at) {
    const std::size_t len = m[at] | (m[at + 1] << 8);
    const std::size_t off = m[at + 4] | (m[at + 5] << 8);
    return Bytes(m.begin() + static_cast<std::ptrdiff_t>(off),
                 m.begin() + static_cast<std::ptrdiff_t>(off + len));
}

struct Server {
    Server(std::uint32_t v, bool wrapped) : version(v), spnego(wrapped) {}
    std::uint32_t version;
    bool spnego;
    Bytes key = {0x30, 0x03, 0x02, 0x01, 0x07};
    bool lie = false;
    std::optional<SealingDirection> from_client, to_client;
    std::array<std::uint8_t, 32> nonce{};

    TsRequest challenge(const TsRequest& first) {
        EXPECT_EQ(first.version, CREDSSP_VERSION);
        const bool wrapped = first.nego_token->at(0) == 0x60;
        EXPECT_EQ(wrapped, spnego);
        TsRequest r;
        r.version = version;
        const auto c = challenge_message();
        r.nego_token =
            spnego ? spnego::neg_token_resp(std::span<const std::uint8_t>(c), std::nullopt) : c;
        return r;
    }

    // Checks the client's proof and answers with ours.
    std::optional<TsRequest> public_key(const TsRequest& in, std::string& why) {
        Bytes auth = *in.nego_token;
        std::optional<Bytes> mic;
        if (spnego) {
            auto resp = spnego::read_neg_token_resp(auth);
            auth = *resp->response_token;
            mic = resp->mech_list_mic;
        }
        const Key16 key16 = ntowf_v2(nt_hash(u16("pw")), u16("alice"), u16("CORP"));
        const Bytes nt = field(auth, 20);
        const Key16 base = hmac_md5(key16, {std::span(nt.data(), 16)});
        const Bytes exported = tessel::pdu::license::rc4(base, field(auth, 52));
        Key16 k{};
        std::copy(exported.begin(), exported.end(), k.begin());
        from_client.emplace(k, true);
        to_client.emplace(k, false);
        if (spnego && !from_client->verify(spnego::mech_types(), *mic)) {
            why = "client mechListMIC";
            return std::nullopt;
        }
        Bytes body(in.pub_key_auth->begin() + 16, in.pub_key_auth->end());
        if (!from_client->unseal(body, std::span(in.pub_key_auth->data(), 16))) {
            why = "client proof signature";
            return std::nullopt;
        }
        Bytes expect = this->key;
        Bytes answer = this->key;
        if (version >= 5) {
            nonce = *in.client_nonce;
            const auto hash = [&](std::string_view text) {
                Bytes d(text.begin(), text.end());
                d.push_back(0);
                d.insert(d.end(), nonce.begin(), nonce.end());
                d.insert(d.end(), this->key.begin(), this->key.end());
                Bytes h(32);
                SHA256(d.data(), d.size(), h.data());
                return h;
            };
            expect = hash("CredSSP Client-To-Server Binding Hash");
            answer = hash("CredSSP Server-To-Client Binding Hash");
        } else {
            EXPECT_FALSE(in.client_nonce);
            ++answer[0];
        }
        if (body != expect) {
            why = "client proof";
            return std::nullopt;
        }
        if (lie) answer[1] ^= 1;
        TsRequest r;
        r.version = version;
        if (spnego) {
            const auto server_mic = to_client->sign(spnego::mech_types());
            r.nego_token =
                spnego::neg_token_resp(std::nullopt, std::span<const std::uint8_t>(server_mic));
        }
        const auto sig = to_client->seal(answer);
        Bytes sealed(sig.begin(), sig.end());
        sealed.insert(sealed.end(), answer.begin(), answer.end());
        r.pub_key_auth = sealed;
        return r;
    }
};

tessel::connector::credssp::ClientState client_state(const Bytes& key) {
    tessel::connector::credssp::ClientState s{
        tessel::connector::credssp::PasswordIdentity{"CORP\\alice", std::nullopt,
                                                     tessel::core::SecretString{std::string("pw")}},
        "TERMSRV/host",
        key,
        std::nullopt,
        0x2,
        {}};
    return s;
}

// Runs the three rounds; the error text of the first failing step, or the opened credentials.
std::string exchange(Server& server) {
    NtlmRandom fixed{[] { return Challenge8{1, 2, 3, 4, 5, 6, 7, 8}; },
                     [] {
                         Key16 k;
                         k.fill(0x5A);
                         return k;
                     },
                     [] { return std::uint64_t{0}; }};
    NegotiateProvider provider(server.spnego ? Framing::Spnego : Framing::BareNtlm, fixed, [] {
        std::array<std::uint8_t, 32> n;
        n.fill(0xC3);
        return n;
    });
    auto started = provider.start(client_state(server.key));
    if (!started) return started.error().to_string();
    auto& client = *started->client;
    const auto step = [&](TsRequest in) {
        auto r = client.process(std::move(in))->resume(std::nullopt);
        return std::get<std::expected<tessel::async::ClientState, tessel::async::ProviderError>>(r);
    };
    // Every message crosses the wire form.
    const auto wire = [&](const TsRequest& r) {
        return *provider.decode(provider.encode_bytes(r));
    };
    auto first = step(std::move(started->first));
    if (!first) return first.error().to_string();
    auto second = step(wire(server.challenge(wire(first->request))));
    if (!second) return second.error().to_string();
    std::string why;
    auto reply = server.public_key(wire(second->request), why);
    if (!reply) return "server refused: " + why;
    auto last = step(wire(*reply));
    if (!last) return last.error().to_string();
    EXPECT_EQ(last->kind, ClientStateKind::FinalMessage);
    Bytes creds(last->request.auth_info->begin() + 16, last->request.auth_info->end());
    if (!server.from_client->unseal(creds, std::span(last->request.auth_info->data(), 16))) {
        return "credentials signature";
    }
    return std::string(creds.begin(), creds.end());
}

TEST(CredsspClient, AuthenticatesWithEveryVersionAndFraming) {
    const auto creds = encode_password_credentials(u16("CORP"), u16("alice"), u16("pw"));
    const std::string expected(creds.begin(), creds.end());
    for (std::uint32_t version : {2u, 3u, 4u, 5u, 6u}) {
        for (bool spnego : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(version) + (spnego ? " SPNEGO" : " bare"));
            Server server{version, spnego};
            EXPECT_EQ(exchange(server), expected);
        }
    }
}

TEST(CredsspClient, RefusesAServerThatDoesNotProveTheKey) {
    for (std::uint32_t version : {3u, 6u}) {
        SCOPED_TRACE(version);
        Server server{version, true};
        server.lie = true;
        EXPECT_EQ(exchange(server),
                  "SEC_E_MESSAGE_ALTERED: the server did not prove the TLS public key");
    }
}

TEST(CredsspClient, ServerErrorCodeAndOldVersionsAndSmartCards) {
    NegotiateProvider provider;
    auto started = provider.start(client_state({1}));
    ASSERT_TRUE(started);
    auto& client = *started->client;
    ASSERT_TRUE(std::get<1>(client.process(std::move(started->first))->resume(std::nullopt)));
    TsRequest refused;
    refused.version = 3;
    refused.error_code = 0xC000006D;
    auto r = std::get<1>(client.process(refused)->resume(std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "SEC_E_LOGON_DENIED: the server refused the logon (STATUS_LOGON_FAILURE)");
    // Spent after the error.
    EXPECT_FALSE(std::get<1>(client.process(TsRequest{})->resume(std::nullopt)));

    auto again = provider.start(client_state({1}));
    ASSERT_TRUE(std::get<1>(again->client->process(std::move(again->first))->resume(std::nullopt)));
    TsRequest v1;
    v1.version = 1;
    v1.nego_token = challenge_message();
    auto old = std::get<1>(again->client->process(v1)->resume(std::nullopt));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().status, SEC_E_UNSUPPORTED_FUNCTION);

    auto card = client_state({1});
    card.identity = tessel::connector::credssp::SmartCardLogon{};
    auto refused_card = provider.start(std::move(card));
    ASSERT_FALSE(refused_card);
    EXPECT_EQ(refused_card.error().to_string(), "[CredSSP] CredSSP");
}

}  // namespace
}  // namespace tessel::sspi
