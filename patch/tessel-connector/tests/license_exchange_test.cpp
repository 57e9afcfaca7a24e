#include "tessel/connector/license_exchange.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>

#include "support/server_frames.hpp"
#include "support/test_config.hpp"
#include "tessel/pdu/license/client_pdus.hpp"
#include "tessel/pdu/license/server_certificate.hpp"

namespace tessel::connector {
namespace {

using namespace testing;  // NOLINT: test helpers
namespace lic = pdu::license;
using Vec = std::vector<std::uint8_t>;

constexpr std::array<std::uint32_t, 4> HWID = {1, 0xAB, 0, 0xFFFF};
constexpr std::uint16_t SERVER_INITIATOR = 1002;

// ---- The server's side: an RSA key, its certificate and the licence keys --------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Server {
    Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512))};

    BIGNUM* param(const char* name) const {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(key.get(), name, &b);
        return b;
    }
    lic::ServerLicenseRequest request(std::vector<std::string> scopes) const {
        BIGNUM* n = param(OSSL_PKEY_PARAM_RSA_N);
        Vec modulus(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, modulus.data());
        BN_free(n);
        lic::ProprietaryCertificate prop;
        prop.public_key = lic::make_proprietary_key(modulus, 65537);
        prop.signature = Vec(72, 0xAB);
        lic::ServerLicenseRequest r;
        r.license_header.preamble_message_type = lic::PreambleMessageType::LicenseRequest;
        for (std::size_t i = 0; i < r.server_random.size(); ++i)
            r.server_random[i] = static_cast<std::uint8_t>(i);
        r.product_info = {0x000A0002, "Contoso", "A02"};
        r.key_exchange_list = {lic::KEY_EXCHANGE_ALG_RSA};
        r.server_certificate_bytes = lic::ServerCertificate{false, prop}.serialize();
        r.scope_list = std::move(scopes);
        return r;
    }
    // The premaster secret the client encrypted, recovered with the private key.
    lic::PremasterSecret premaster(const Vec& encrypted) const {
        BIGNUM* n = param(OSSL_PKEY_PARAM_RSA_N);
        BIGNUM* d = param(OSSL_PKEY_PARAM_RSA_D);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* c = BN_lebin2bn(encrypted.data(), BN_num_bytes(n), nullptr);
        BIGNUM* m = BN_new();
        BN_mod_exp(m, c, d, n, ctx);
        lic::PremasterSecret out{};
        BN_bn2lebinpad(m, out.data(), static_cast<int>(out.size()));
        BN_free(n);
        BN_free(d);
        BN_free(c);
        BN_free(m);
        BN_CTX_free(ctx);
        return out;
    }
};

lic::LicensePdu as_pdu(const Vec& user_data) {
    core::ReadCursor cur{user_data};
    auto pdu = lic::LicensePdu::decode(cur);
    EXPECT_TRUE(pdu) << pdu.error().to_string();
    return std::move(*pdu);
}

// A cache that records its calls; `held` maps a scope to a stored licence.
class RecordingCache final : public LicenseCache {
  public:
    std::vector<std::string> looked_up;
    std::vector<lic::LicenseInformation> stored;
    std::map<std::string, Vec> held;
    bool fail = false;
    [[nodiscard]] std::string debug_string() const override { return "RecordingCache"; }
    [[nodiscard]] std::expected<std::optional<Vec>, ConnectionError> lookup(
        const lic::LicenseInformation& key) override {
        looked_up.push_back(key.scope);
        if (fail) return std::unexpected(ConnectionError::general("cache unavailable"));
        if (auto it = held.find(key.scope); it != held.end()) return std::optional<Vec>{it->second};
        return std::optional<Vec>{};
    }
    [[nodiscard]] std::expected<void, ConnectionError> store(lic::LicenseInformation l) override {
        stored.push_back(std::move(l));
        return {};
    }
};

LicenseExchangeSequence make(std::shared_ptr<LicenseCache> cache = nullptr) {
    return LicenseExchangeSequence{IO_CHANNEL, "alice", std::nullopt, HWID, std::move(cache)};
}

TEST(LicenseExchange, ValidClientStatusEndsTheExchangeAtOnce) {
    LogCapture logs;
    auto seq = make();
    core::WriteBuf out;
    auto r = seq.step(valid_client(), out);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->is_nothing());
    EXPECT_TRUE(out.is_empty());
    EXPECT_EQ(seq.state(), LicenseExchangeStateKind::LicenseExchanged);
    EXPECT_EQ(seq.next_frame_hint(), nullptr);
    EXPECT_EQ(logs.messages(LogLevel::Info),
              std::vector<std::string>{"Server did not initiate license exchange"});
    EXPECT_EQ(seq.step(valid_client(), out).error().to_string(),
              "[license already exchanged] general error");
}

TEST(LicenseExchange, NewLicenseThroughPlatformChallengeIsStored) {
    Server server;
    auto cache = std::make_shared<RecordingCache>();
    auto seq = make(cache);
    core::WriteBuf out;
    const auto request = server.request({"contoso.example"});
    auto r = seq.step(license(lic::LicensePdu{request}, SERVER_INITIATOR), out);
    ASSERT_TRUE(r) << r.error().to_string_alternate();
    EXPECT_EQ(r->size(), out.filled_len());
    auto sent = sent_data(out.filled());
    ASSERT_EQ(sent.size(), 1u);
    // The reply carries the indication's initiator and channel.
    EXPECT_EQ(sent[0].initiator, SERVER_INITIATOR);
    EXPECT_EQ(sent[0].channel, IO_CHANNEL);
    auto pdu = as_pdu(sent[0].user_data);
    const auto* nlr = pdu.get_if<lic::ClientNewLicenseRequest>();
    ASSERT_NE(nlr, nullptr);
    EXPECT_EQ(nlr->client_username, "alice");
    EXPECT_EQ(nlr->client_machine_name, "1-AB-0-FFFF");
    EXPECT_EQ(cache->looked_up, std::vector<std::string>{"contoso.example"});
    EXPECT_EQ(seq.state(), LicenseExchangeStateKind::PlatformChallenge);

    const auto keys = lic::derive_license_keys(server.premaster(nlr->encrypted_premaster_secret),
                                               nlr->client_random, request.server_random);
    const Vec challenge = {'T', 'E', 'S', 'T', 0};
    lic::ServerPlatformChallenge spc;
    spc.license_header.preamble_message_type = lic::PreambleMessageType::PlatformChallenge;
    spc.encrypted_platform_challenge = lic::rc4(keys.license_key, challenge);
    spc.mac_data = lic::license_mac(keys.mac_salt_key, challenge);
    out.clear();
    ASSERT_TRUE(seq.step(license(lic::LicensePdu{spc}), out));
    auto resp = as_pdu(sent_data(out.filled()).at(0).user_data);
    const auto* pcr = resp.get_if<lic::ClientPlatformChallengeResponse>();
    ASSERT_NE(pcr, nullptr);
    const auto block = lic::hardware_id_block(HWID);
    EXPECT_EQ(lic::rc4(keys.license_key, pcr->encrypted_hwid), Vec(block.begin(), block.end()));

    const lic::LicenseInformation info{0x00060000, "contoso.example", "Contoso", "A02",
                                       Vec{9, 8, 7}};
    const Vec plain = encode_all(info);
    lic::ServerUpgradeLicense sul;
    sul.license_header.preamble_message_type = lic::PreambleMessageType::NewLicense;
    sul.encrypted_license_info = lic::rc4(keys.license_key, plain);
    sul.mac_data = lic::license_mac(keys.mac_salt_key, plain);
    out.clear();
    auto last = seq.step(license(lic::LicensePdu{sul}), out);
    ASSERT_TRUE(last) << last.error().to_string_alternate();
    EXPECT_TRUE(last->is_nothing());
    EXPECT_EQ(seq.state(), LicenseExchangeStateKind::LicenseExchanged);
    ASSERT_EQ(cache->stored.size(), 1u);
    EXPECT_EQ(cache->stored[0], info);
}

TEST(LicenseExchange, StoredLicenceOfTheSecondScopeIsSentAsLicenseInfo) {
    Server server;
    auto cache = std::make_shared<RecordingCache>();
    cache->held["second.example"] = Vec{1, 2, 3};
    auto seq = make(cache);
    core::WriteBuf out;
    ASSERT_TRUE(seq.step(
        license(lic::LicensePdu{server.request({"first.example", "second.example"})}), out));
    EXPECT_EQ(cache->looked_up, (std::vector<std::string>{"first.example", "second.example"}));
    auto pdu = as_pdu(sent_data(out.filled()).at(0).user_data);
    const auto* info = pdu.get_if<lic::ClientLicenseInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->license_info, (Vec{1, 2, 3}));
}

struct FaultCase {
    const char* name;
    int steps_before;  // 0: in NewLicenseRequest, 1: after the licence request
    std::function<Vec(const Server&)> frame;
    const char* error;
};

TEST(LicenseExchange, FaultsFailWithTheirContexts) {
    auto bad_mac_challenge = [](const Server&) {
        lic::ServerPlatformChallenge spc;
        spc.license_header.preamble_message_type = lic::PreambleMessageType::PlatformChallenge;
        spc.encrypted_platform_challenge = Vec{1, 2, 3};
        return license(lic::LicensePdu{spc});
    };
    auto error_message = [](lic::LicenseErrorCode code) {
        auto m = lic::LicensingErrorMessage::valid_client();
        m.error_code = code;
        m.state_transition = lic::LicenseStateTransition::TotalAbort;
        return license(lic::LicensePdu{m});
    };
    const FaultCase cases[] = {
        {"upgrade before request", 0,
         [](const Server&) {
             lic::ServerUpgradeLicense sul;
             sul.license_header.preamble_message_type = lic::PreambleMessageType::UpgradeLicense;
             return license(lic::LicensePdu{sul});
         },
         "[unexpected PDU received during LicenseExchangeState::NewLicenseRequest] general error"},
        {"undecodable", 0, [](const Server&) { return indication(Vec{0x80, 0x00, 0x00}); },
         "[decode during LicenseExchangeState::NewLicenseRequest] decode error"},
        {"no licence", 0,
         [&](const Server&) { return error_message(lic::LicenseErrorCode::NoLicense); },
         "[LicensingErrorMessage] custom error"},
        {"request without certificate", 0,
         [](const Server& s) {
             auto r = s.request({"x"});
             r.server_certificate_bytes.clear();
             return license(lic::LicensePdu{r});
         },
         "[ClientNewLicenseRequest] custom error"},
        {"challenge with a bad MAC", 1, bad_mac_challenge,
         "[ClientPlatformChallengeResponse] custom error"},
        {"licence request twice", 1,
         [](const Server& s) { return license(lic::LicensePdu{s.request({"x"})}); },
         "[unexpected PDU received during LicenseExchangeState::PlatformChallenge] general error"},
        {"disconnect", 1,
         [](const Server&) { return Vec{0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x21, 0x80}; },
         "[decode_send_data_indication] reason: received disconnect provider ultimatum: "
         "UserRequested"},
    };
    Server server;
    for (const auto& c : cases) {
        auto seq = make();
        core::WriteBuf out;
        if (c.steps_before == 1) {
            ASSERT_TRUE(seq.step(license(lic::LicensePdu{server.request({"x"})}), out));
        }
        auto r = seq.step(c.frame(server), out);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_EQ(seq.state(), LicenseExchangeStateKind::Consumed) << c.name;
        EXPECT_EQ(seq.step({}, out).error().to_string(),
                  "[license exchange sequence state is consumed (this is a bug)] general error");
    }
}

TEST(LicenseExchange, CacheLookupFailureEndsTheStepBeforeSending) {
    Server server;
    auto cache = std::make_shared<RecordingCache>();
    cache->fail = true;
    auto seq = make(cache);
    core::WriteBuf out;
    auto r = seq.step(license(lic::LicensePdu{server.request({"x"})}), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[cache unavailable] general error");
    EXPECT_TRUE(out.is_empty());
}

TEST(LicenseExchange, MachineNameIsTheHyphenatedHardwareId) {
    EXPECT_EQ(license_machine_name({1, 0xAB, 0, 0xFFFF}), "1-AB-0-FFFF");
    EXPECT_EQ(license_machine_name({0, 0, 0, 0}), "0-0-0-0");
    EXPECT_EQ(license_machine_name({0xFFFFFFFF, 0x10, 2, 3}), "FFFFFFFF-10-2-3");
}

}  // namespace
}  // namespace tessel::connector
