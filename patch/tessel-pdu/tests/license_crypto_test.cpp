#include "tessel/pdu/license/license_crypto.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tessel::pdu::license {
namespace {

using Vec = std::vector<std::uint8_t>;

Vec bytes(std::string_view s) {
    return Vec(s.begin(), s.end());
}

TEST(Rc4, MatchesPublishedVectors) {
    struct Case {
        std::string_view key, plain;
        Vec cipher;
    };
    const std::vector<Case> cases = {
        {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
        {"Secret",
         "Attack at dawn",
         {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rc4(bytes(c.key), bytes(c.plain)), c.cipher) << c.key;
        EXPECT_EQ(rc4(bytes(c.key), c.cipher), bytes(c.plain)) << c.key;
    }
    EXPECT_TRUE(rc4(bytes("k"), {}).empty());
}

TEST(LicenseKeys, DependOnEveryInputAndOnTheOrderOfTheRandoms) {
    PremasterSecret pre{};
    Random a{};
    Random b{};
    a.fill(1);
    b.fill(2);
    const auto base = derive_license_keys(pre, a, b);
    EXPECT_NE(base.mac_salt_key, base.license_key);
    EXPECT_NE(derive_license_keys(pre, b, a).license_key, base.license_key);
    pre[47] = 1;
    EXPECT_NE(derive_license_keys(pre, a, b).mac_salt_key, base.mac_salt_key);
}

TEST(LicenseMac, CoversLengthAndContent) {
    const Key16 key{};
    const auto m1 = license_mac(key, bytes("abc"));
    EXPECT_EQ(m1, license_mac(key, bytes("abc")));
    EXPECT_NE(m1, license_mac(key, bytes("abd")));
    EXPECT_NE(license_mac(key, bytes("")), license_mac(key, Vec{0}));
}

TEST(RsaEncrypt, RefusesBadKeysAndOversizedInput) {
    EXPECT_EQ(rsa_encrypt_le({{}, 65537}, Vec{1}).error(), RsaError::InvalidKey);
    EXPECT_EQ(rsa_encrypt_le({{0x00}, 65537}, Vec{1}).error(), RsaError::InvalidKey);
    EXPECT_EQ(rsa_encrypt_le({{0x0B}, 0}, Vec{1}).error(), RsaError::InvalidKey);
    EXPECT_EQ(rsa_encrypt_le({{0x0B}, 3}, Vec{0x0C}).error(), RsaError::InputTooLarge);
    // 2^3 mod 11 = 8, written little-endian into modulus length + 8 bytes.
    auto ok = rsa_encrypt_le({{0x0B}, 3}, Vec{0x02});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (Vec{0x08, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tessel::pdu::license
