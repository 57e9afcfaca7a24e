#include "tessel/pdu/license/license_pdu.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::pdu::license {
namespace {

using Vec = std::vector<std::uint8_t>;

// ---- A small RSA key pair and certificates made with OpenSSL --------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey make_key() {
    return Pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512))};
}

RsaPublicKey public_of(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    RsaPublicKey out;
    out.modulus_be.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.modulus_be.data());
    out.exponent = static_cast<std::uint32_t>(BN_get_word(e));
    BN_free(n);
    BN_free(e);
    return out;
}

// Raw RSA decryption of the little-endian form the client sends (the server's side).
Vec rsa_decrypt_le(EVP_PKEY* key, const Vec& encrypted, std::size_t plain_len) {
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    BN_CTX* ctx = BN_CTX_new();
    const auto mod_len = static_cast<std::size_t>(BN_num_bytes(n));
    BIGNUM* c = BN_lebin2bn(encrypted.data(), static_cast<int>(mod_len), nullptr);
    BIGNUM* m = BN_new();
    BN_mod_exp(m, c, d, n, ctx);
    Vec out(plain_len);
    BN_bn2lebinpad(m, out.data(), static_cast<int>(plain_len));
    BN_free(n);
    BN_free(d);
    BN_free(c);
    BN_free(m);
    BN_CTX_free(ctx);
    return out;
}

Vec self_signed_der(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    Vec out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

ServerCertificate proprietary_cert(const RsaPublicKey& pub) {
    ProprietaryCertificate prop;
    prop.public_key = make_proprietary_key(pub.modulus_be, pub.exponent);
    prop.signature = Vec(72, 0xAB);
    return ServerCertificate{false, prop};
}

ServerLicenseRequest license_request(const ServerCertificate& cert) {
    ServerLicenseRequest r;
    r.license_header.preamble_message_type = PreambleMessageType::LicenseRequest;
    for (std::size_t i = 0; i < r.server_random.size(); ++i)
        r.server_random[i] = static_cast<std::uint8_t>(i);
    r.product_info = {0x000A0002, "Contoso", "A02"};
    r.key_exchange_list = {KEY_EXCHANGE_ALG_RSA};
    r.server_certificate_bytes = cert.serialize();
    r.scope_list = {"contoso.example", "second.example"};
    return r;
}

template <class T>
Vec encode_all(const T& v) {
    auto out = core::encode_vec(v);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->size(), v.size());
    return *out;
}

std::expected<LicensePdu, core::DecodeError> decode_all(const Vec& bytes) {
    core::ReadCursor cur{bytes};
    return LicensePdu::decode(cur);
}

Random fixed_random(std::uint8_t seed) {
    Random r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(seed + i);
    return r;
}

PremasterSecret fixed_premaster() {
    PremasterSecret p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0x40 + i);
    return p;
}

// ---- Fixtures from the public documents -----------------------------------------------------

// Valid-client licensing error message (security header, preamble, code 7, transition 2,
// empty error blob of type 4).
const Vec kValidClient = {0x80, 0x00, 0x00, 0x00, 0xff, 0x03, 0x10, 0x00, 0x07, 0x00,
                          0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};

TEST(LicensePdu, ValidClientMessageDecodesAndReencodes) {
    auto pdu = decode_all(kValidClient);
    ASSERT_TRUE(pdu) << pdu.error().to_string();
    const auto* m = pdu->get_if<LicensingErrorMessage>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->error_code, LicenseErrorCode::StatusValidClient);
    EXPECT_EQ(m->state_transition, LicenseStateTransition::NoTransition);
    EXPECT_TRUE(m->error_info.empty());
    EXPECT_EQ(encode_all(*pdu), kValidClient);
}

TEST(LicensePdu, PreambleVersionTwoIsAccepted) {
    Vec v = kValidClient;
    v[5] = 0x02;
    ASSERT_TRUE(decode_all(v));
}

TEST(LicensePdu, BytesAfterTheMessageAreLeftInTheCursor) {
    Vec v = kValidClient;
    v.push_back(0xEE);
    core::ReadCursor cur{v};
    ASSERT_TRUE(LicensePdu::decode(cur));
    EXPECT_EQ(cur.len(), 1u);
}

struct BadCase {
    const char* what;
    Vec bytes;
    std::string text;
};

TEST(LicensePdu, MalformedInputFailsWithItsText) {
    const std::string C =
        "[<tessel_pdu::rdp::server_license::LicensePdu as "
        "tessel_core::decode::Decode<'_>>::decode] ";
    auto with = [](std::size_t i, std::uint8_t b) {
        Vec v = kValidClient;
        v[i] = b;
        return v;
    };
    const std::vector<BadCase> cases = {
        {"empty",
         {},
         C + "not enough bytes provided to decode: received 0 bytes, expected 8 bytes"},
        {"no licence flag", with(0, 0x00),
         C + "invalid `securityHeader.flags`: license packet flag is not set"},
        {"encrypted", with(0, 0x88),
         C + "invalid `securityHeader.flags`: encrypted licensing packets are not supported"},
        {"message type", with(4, 0x07), C + "invalid message type (7)"},
        {"version", with(5, 0x04), C + "unsupported version (4)"},
        {"size below preamble", with(6, 0x03), C + "invalid `wMsgSize`: smaller than the preamble"},
        {"size beyond data", with(6, 0x20),
         C + "not enough bytes provided to decode: received 12 bytes, expected 28 bytes"},
        {"error code", with(8, 0x05), C + "invalid `dwErrorCode`: unknown licensing error code"},
        {"transition", with(12, 0x09),
         C + "invalid `dwStateTransition`: unknown licensing state transition"},
        {"blob longer than message", with(18, 0x01),
         C + "not enough bytes provided to decode: received 0 bytes, expected 1 bytes"},
    };
    for (const auto& c : cases) {
        auto r = decode_all(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    }
}

// ---- Server License Request ---------------------------------------------------------------

TEST(ServerLicenseRequest, RoundTripsWithItsCertificate) {
    auto key = make_key();
    const auto pub = public_of(key.get());
    const auto req = license_request(proprietary_cert(pub));
    const Vec bytes = encode_all(req);
    auto pdu = decode_all(bytes);
    ASSERT_TRUE(pdu) << pdu.error().to_string();
    const auto* back = pdu->get_if<ServerLicenseRequest>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->product_info, req.product_info);
    EXPECT_EQ(back->scope_list, req.scope_list);
    EXPECT_EQ(back->server_random, req.server_random);
    auto got = back->server_public_key();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, pub);
}

TEST(ServerLicenseRequest, EveryTruncationFailsCleanly) {
    auto key = make_key();
    const Vec bytes = encode_all(license_request(proprietary_cert(public_of(key.get()))));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        Vec cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(decode_all(cut)) << "length " << n;
    }
}

TEST(ServerLicenseRequest, HugeScopeCountIsRefusedBeforeReading) {
    ServerLicenseRequest r = license_request(ServerCertificate{});
    r.server_certificate_bytes.clear();
    r.scope_list.clear();
    Vec bytes = encode_all(r);
    // ScopeCount is the last u32.
    bytes[bytes.size() - 4] = 0xFF;
    bytes[bytes.size() - 1] = 0x7F;
    auto pdu = decode_all(bytes);
    ASSERT_FALSE(pdu);
    EXPECT_NE(pdu.error().to_string().find("invalid `ScopeCount`: too many scopes"),
              std::string::npos);
}

TEST(ServerLicenseRequest, MissingCertificateHasNoPublicKey) {
    ServerLicenseRequest r = license_request(ServerCertificate{});
    r.server_certificate_bytes.clear();
    auto key = r.server_public_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), LicensePduErrorKind::UnableToGetPublicKey);
    EXPECT_EQ(key.error().to_string(),
              "attempted to retrieve the server public key from a server license request message "
              "that does not have a certificate");
}

// A licence request as xrdp sends it under TLS (recorded): a proprietary 512-bit key, one
// scope, and flagsHi carrying the message size.
const Vec kXrdpLicenseRequest = {
    0x80, 0x00, 0x3e, 0x01, 0x01, 0x02, 0x3e, 0x01, 0x7b, 0x3c, 0x31, 0xa6, 0xae, 0xe8, 0x74, 0xf6,
    0xb4, 0xa5, 0x03, 0x90, 0xe7, 0xc2, 0xc7, 0x39, 0xba, 0x53, 0x1c, 0x30, 0x54, 0x6e, 0x90, 0x05,
    0xd0, 0x05, 0xce, 0x44, 0x18, 0x91, 0x83, 0x81, 0x00, 0x00, 0x04, 0x00, 0x2c, 0x00, 0x00, 0x00,
    0x4d, 0x00, 0x69, 0x00, 0x63, 0x00, 0x72, 0x00, 0x6f, 0x00, 0x73, 0x00, 0x6f, 0x00, 0x66, 0x00,
    0x74, 0x00, 0x20, 0x00, 0x43, 0x00, 0x6f, 0x00, 0x72, 0x00, 0x70, 0x00, 0x6f, 0x00, 0x72, 0x00,
    0x61, 0x00, 0x74, 0x00, 0x69, 0x00, 0x6f, 0x00, 0x6e, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
    0x32, 0x00, 0x33, 0x00, 0x36, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x03, 0x00, 0xb8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x06, 0x00, 0x5c, 0x00, 0x52, 0x53, 0x41, 0x31, 0x48, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
    0x3f, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0xc7, 0xc9, 0xf7, 0x8e, 0x5a, 0x38, 0xe4,
    0x29, 0xc3, 0x00, 0x95, 0x2d, 0xdd, 0x4c, 0x3e, 0x50, 0x45, 0x0b, 0x0d, 0x9e, 0x2a, 0x5d, 0x18,
    0x63, 0x64, 0xc4, 0x2c, 0xf7, 0x8f, 0x29, 0xd5, 0x3f, 0xc5, 0x35, 0x22, 0x34, 0xff, 0xad, 0x3a,
    0xe6, 0xe3, 0x95, 0x06, 0xae, 0x55, 0x82, 0xe3, 0xc8, 0xc7, 0xb4, 0xa8, 0x47, 0xc8, 0x50, 0x71,
    0x74, 0x29, 0x53, 0x89, 0x6d, 0x9c, 0xed, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x48, 0x00, 0xa8, 0xf4, 0x31, 0xb9, 0xab, 0x4b, 0xe6, 0xb4, 0xf4, 0x39, 0x89, 0xd6,
    0xb1, 0xda, 0xf6, 0x1e, 0xec, 0xb1, 0xf0, 0x54, 0x3b, 0x5e, 0x3e, 0x6a, 0x71, 0xb4, 0xf7, 0x75,
    0xc8, 0x16, 0x2f, 0x24, 0x00, 0xde, 0xe9, 0x82, 0x99, 0x5f, 0x33, 0x0b, 0xa9, 0xa6, 0x94, 0xaf,
    0xcb, 0x11, 0xc3, 0xf2, 0xdb, 0x09, 0x42, 0x68, 0x29, 0x56, 0x58, 0x01, 0x56, 0xdb, 0x59, 0x03,
    0x69, 0xdb, 0x7d, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x0e, 0x00, 0x0e, 0x00, 0x6d, 0x69, 0x63, 0x72, 0x6f, 0x73, 0x6f, 0x66, 0x74, 0x2e, 0x63, 0x6f,
    0x6d, 0x00,
};

TEST(ServerLicenseRequest, DecodesXrdpsRequestAndAnswersIt) {
    auto pdu = decode_all(kXrdpLicenseRequest);
    ASSERT_TRUE(pdu) << pdu.error().to_string_alternate();
    const auto* req = pdu->get_if<ServerLicenseRequest>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->product_info.company_name, "Microsoft Corporation");
    EXPECT_EQ(req->product_info.product_id, "236");
    EXPECT_EQ(req->key_exchange_list, std::vector<std::uint32_t>{KEY_EXCHANGE_ALG_RSA});
    EXPECT_EQ(req->scope_list, std::vector<std::string>{"microsoft.com"});
    auto key = req->server_public_key();
    ASSERT_TRUE(key) << key.error().debug_string();
    EXPECT_EQ(key->modulus_be.size(), 64u);
    EXPECT_EQ(key->exponent, 65537u);
    auto built = ClientNewLicenseRequest::from_server_license_request(
        *req, fixed_random(1), fixed_premaster(), "tester", "0-0-0-0");
    ASSERT_TRUE(built) << built.error().debug_string();
    EXPECT_EQ(built->first.encrypted_premaster_secret.size(), 72u);
}

// ---- Server certificates ------------------------------------------------------------------

TEST(ServerCertificate, ProprietaryFaultsAreNamed) {
    auto key = make_key();
    const Vec good = proprietary_cert(public_of(key.get())).serialize();
    // Offsets: version 0, sig alg 4, key alg 8, blob type 12, blob len 14, magic 16,
    // keylen 20, bitlen 24, datalen 28.
    struct Case {
        std::size_t offset;
        std::uint8_t value;
        LicensePduErrorKind kind;
    };
    const std::vector<Case> cases = {
        {0, 0x05, LicensePduErrorKind::InvalidCertificateVersion},
        {4, 0x02, LicensePduErrorKind::InvalidPropCertSignatureAlgorithmId},
        {8, 0x02, LicensePduErrorKind::InvalidPropCertKeyAlgorithmId},
        {12, 0x07, LicensePduErrorKind::InvalidBlobType},
        {16, 0x00, LicensePduErrorKind::InvalidRsaPublicKeyMagic},
        {20, 0x00, LicensePduErrorKind::InvalidRsaPublicKeyLength},
        {24, 0x08, LicensePduErrorKind::InvalidRsaPublicKeyBitLength},
        {28, 0x00, LicensePduErrorKind::InvalidRsaPublicKeyDataLength},
    };
    ASSERT_TRUE(ServerCertificate::parse(good));
    for (const auto& c : cases) {
        Vec bad = good;
        bad[c.offset] = c.value;
        auto r = ServerCertificate::parse(bad);
        ASSERT_FALSE(r) << c.offset;
        EXPECT_EQ(r.error().kind(), c.kind) << c.offset << " " << r.error().debug_string();
    }
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(ServerCertificate::parse(std::span(good).first(n))) << n;
    }
}

TEST(ServerCertificate, X509ChainGivesTheLastCertificatesKey) {
    auto leaf = make_key();
    auto issuer = make_key();
    ServerCertificate cert{
        false, X509CertificateChain{{self_signed_der(issuer.get()), self_signed_der(leaf.get())}}};
    auto parsed = ServerCertificate::parse(cert.serialize());
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    auto key = parsed->public_key();
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(*key, public_of(leaf.get()));
}

TEST(ServerCertificate, UnusableX509CarriesItsBytes) {
    const Vec junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    ServerCertificate cert{false, X509CertificateChain{{junk, junk}}};
    auto key = cert.public_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), LicensePduErrorKind::InvalidX509Certificate);
    EXPECT_EQ(key.error().cert_der(), junk);

    ServerCertificate single{false, X509CertificateChain{{junk}}};
    auto parsed = ServerCertificate::parse(single.serialize());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), LicensePduErrorKind::InvalidX509CertificatesAmount);
}

// ---- The whole exchange, with the server's side played here ---------------------------------

class LicenseExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        key_ = make_key();
        request_ = license_request(proprietary_cert(public_of(key_.get())));
    }
    Pkey key_;
    ServerLicenseRequest request_;
    const Random client_random_ = fixed_random(0x10);
    const PremasterSecret premaster_ = fixed_premaster();
    const HardwareId hwid_ = {1, 0xAB, 0, 0xFFFF};
};

TEST_F(LicenseExchange, NewLicenseRequestCarriesTheEncryptedPremaster) {
    auto built = ClientNewLicenseRequest::from_server_license_request(
        request_, client_random_, premaster_, "alice", "1-AB-0-FFFF");
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& [pdu, keys] = *built;
    EXPECT_EQ(pdu.encrypted_premaster_secret.size(), 64u + 8u);
    EXPECT_EQ(rsa_decrypt_le(key_.get(), pdu.encrypted_premaster_secret, 48),
              Vec(premaster_.begin(), premaster_.end()));
    EXPECT_EQ(keys, derive_license_keys(premaster_, client_random_, request_.server_random));

    const Vec bytes = encode_all(pdu);
    // Security header 0x0080, preamble type 0x13, flags 3, size from the preamble on.
    EXPECT_EQ(Vec(bytes.begin(), bytes.begin() + 6), (Vec{0x80, 0x00, 0x00, 0x00, 0x13, 0x03}));
    EXPECT_EQ(bytes[6] | (bytes[7] << 8), static_cast<int>(bytes.size() - 4));
    auto back = decode_all(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    const auto* req = back->get_if<ClientNewLicenseRequest>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(*req, pdu);
    EXPECT_EQ(req->client_username, "alice");
    EXPECT_EQ(req->client_machine_name, "1-AB-0-FFFF");
}

TEST_F(LicenseExchange, LicenseInfoEncryptsAndMacsTheHardwareId) {
    auto built = ClientLicenseInfo::from_server_license_request(request_, client_random_,
                                                                premaster_, hwid_, Vec{1, 2, 3});
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& [pdu, keys] = *built;
    const auto block = hardware_id_block(hwid_);
    EXPECT_EQ(rc4(keys.license_key, pdu.encrypted_hwid), Vec(block.begin(), block.end()));
    EXPECT_EQ(pdu.mac_data, license_mac(keys.mac_salt_key, block));
    auto back = decode_all(encode_all(pdu));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->get_if<ClientLicenseInfo>(), pdu);
}

TEST_F(LicenseExchange, PlatformChallengeIsAnsweredAndCheckedByMac) {
    const auto keys = derive_license_keys(premaster_, client_random_, request_.server_random);
    const Vec challenge = {'T', 'E', 'S', 'T', 0};
    ServerPlatformChallenge spc;
    spc.license_header.preamble_message_type = PreambleMessageType::PlatformChallenge;
    spc.encrypted_platform_challenge = rc4(keys.license_key, challenge);
    spc.mac_data = license_mac(keys.mac_salt_key, challenge);
    auto decoded = decode_all(encode_all(spc));
    ASSERT_TRUE(decoded);
    const auto* got = decoded->get_if<ServerPlatformChallenge>();
    ASSERT_NE(got, nullptr);

    auto resp = ClientPlatformChallengeResponse::from_server_platform_challenge(*got, hwid_, keys);
    ASSERT_TRUE(resp) << resp.error().to_string();
    const Vec data = rc4(keys.license_key, resp->encrypted_challenge_response_data);
    EXPECT_EQ(data, (Vec{0x00, 0x01, 0x00, 0xFF, 0x03, 0x00, 0x05, 0x00, 'T', 'E', 'S', 'T', 0}));
    const auto block = hardware_id_block(hwid_);
    EXPECT_EQ(rc4(keys.license_key, resp->encrypted_hwid), Vec(block.begin(), block.end()));
    Vec mac_input = data;
    mac_input.insert(mac_input.end(), block.begin(), block.end());
    EXPECT_EQ(resp->mac_data, license_mac(keys.mac_salt_key, mac_input));
    EXPECT_TRUE(decode_all(encode_all(*resp)));

    ServerPlatformChallenge tampered = *got;
    tampered.mac_data[0] ^= 1;
    auto bad =
        ClientPlatformChallengeResponse::from_server_platform_challenge(tampered, hwid_, keys);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), LicensePduErrorKind::InvalidMacData);
}

TEST_F(LicenseExchange, UpgradeLicenseIsVerifiedAndItsInformationDecoded) {
    const auto keys = derive_license_keys(premaster_, client_random_, request_.server_random);
    LicenseInformation info{0x00060000, "contoso.example", "Contoso", "A02", Vec{9, 8, 7}};
    const Vec plain = encode_all(info);
    ServerUpgradeLicense sul;
    sul.license_header.preamble_message_type = PreambleMessageType::NewLicense;
    sul.encrypted_license_info = rc4(keys.license_key, plain);
    sul.mac_data = license_mac(keys.mac_salt_key, plain);
    auto decoded = decode_all(encode_all(sul));
    ASSERT_TRUE(decoded);
    const auto* got = decoded->get_if<ServerUpgradeLicense>();
    ASSERT_NE(got, nullptr);
    auto opened = got->verify_mac(keys);
    ASSERT_TRUE(opened);
    core::ReadCursor cur{*opened};
    auto back = LicenseInformation::decode(cur);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, info);

    ServerUpgradeLicense tampered = *got;
    tampered.encrypted_license_info[0] ^= 1;
    auto bad = tampered.verify_mac(keys);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), LicensePduErrorKind::InvalidMacData);
}

TEST_F(LicenseExchange, TooSmallAModulusIsAnEncryptionError) {
    ProprietaryCertificate prop;
    prop.public_key = make_proprietary_key(Vec{0x0B}, 3);  // smaller than any premaster
    ServerLicenseRequest r = license_request(ServerCertificate{false, prop});
    auto built = ClientNewLicenseRequest::from_server_license_request(r, client_random_, premaster_,
                                                                      "u", "m");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), LicensePduErrorKind::RsaKeyEncryptionError);
}

}  // namespace
}  // namespace tessel::pdu::license
