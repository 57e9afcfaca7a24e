#include "tessel/pdu/license/license_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace tessel::pdu::license {

namespace {

using Bytes = std::span<const std::uint8_t>;

// A digest over several parts; MD5 and SHA-1 always succeed on valid contexts, so a failure
// here is an allocation failure of the library and ends the process through abort().
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<Bytes> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
    for (Bytes p : parts) {
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
    }
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) std::abort();
    return out;
}

std::array<std::uint8_t, 16> md5(std::initializer_list<Bytes> parts) {
    return digest<16>(EVP_md5(), parts);
}
std::array<std::uint8_t, 20> sha1(std::initializer_list<Bytes> parts) {
    return digest<20>(EVP_sha1(), parts);
}

// MD5(S | SHA1(I | S | x | y)) for I in "A", "BB", "CCC": 48 bytes.
std::array<std::uint8_t, 48> salted_hash48(Bytes secret, Bytes x, Bytes y) {
    static constexpr std::array<std::string_view, 3> salts{"A", "BB", "CCC"};
    std::array<std::uint8_t, 48> out{};
    for (std::size_t i = 0; i < salts.size(); ++i) {
        Bytes salt{reinterpret_cast<const std::uint8_t*>(salts[i].data()), salts[i].size()};
        auto inner = sha1({salt, secret, x, y});
        auto part = md5({secret, inner});
        std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(16 * i));
        secure_wipe(inner);
        secure_wipe(part);
    }
    return out;
}

struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

LicenseEncryptionData derive_license_keys(const PremasterSecret& premaster,
                                          const Random& client_random,
                                          const Random& server_random) {
    auto master = salted_hash48(premaster, client_random, server_random);
    auto blob = salted_hash48(master, server_random, client_random);
    LicenseEncryptionData keys;
    keys.premaster_secret = premaster;
    std::copy(blob.begin(), blob.begin() + 16, keys.mac_salt_key.begin());
    keys.license_key = md5({Bytes{blob}.subspan(16, 16), client_random, server_random});
    secure_wipe(master);
    secure_wipe(blob);
    return keys;
}

Mac license_mac(Bytes mac_salt_key, Bytes data) {
    std::array<std::uint8_t, 40> pad1{};
    pad1.fill(0x36);
    std::array<std::uint8_t, 48> pad2{};
    pad2.fill(0x5C);
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::array<std::uint8_t, 4> len{
        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
        static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    auto inner = sha1({mac_salt_key, pad1, len, data});
    Mac out = md5({mac_salt_key, pad2, inner});
    secure_wipe(inner);
    return out;
}

bool mac_equal(const Mac& a, const Mac& b) noexcept {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::uint8_t> rc4(Bytes key, Bytes data) {
    // A key schedule of our own: OpenSSL 3 keeps RC4 in its legacy provider only.
    std::array<std::uint8_t, 256> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
    if (!key.empty()) {
        std::uint8_t j = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            j = static_cast<std::uint8_t>(j + s[i] + key[i % key.size()]);
            std::swap(s[i], s[j]);
        }
    }
    std::vector<std::uint8_t> out(data.size());
    std::uint8_t i = 0;
    std::uint8_t j = 0;
    for (std::size_t n = 0; n < data.size(); ++n) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        out[n] = static_cast<std::uint8_t>(data[n] ^ s[static_cast<std::uint8_t>(s[i] + s[j])]);
    }
    secure_wipe(s);
    return out;
}

std::expected<std::vector<std::uint8_t>, RsaError> rsa_encrypt_le(const RsaPublicKey& key,
                                                                  Bytes input) {
    if (key.modulus_be.empty() || key.exponent == 0) return std::unexpected(RsaError::InvalidKey);
    std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_new()};
    Bn n{BN_bin2bn(key.modulus_be.data(), static_cast<int>(key.modulus_be.size()), nullptr)};
    Bn e{BN_new()};
    Bn m{BN_lebin2bn(input.data(), static_cast<int>(input.size()), nullptr)};
    Bn c{BN_new()};
    if (!ctx || !n || !e || !m || !c) return std::unexpected(RsaError::Internal);
    if (BN_is_zero(n.get())) return std::unexpected(RsaError::InvalidKey);
    if (BN_set_word(e.get(), key.exponent) != 1) return std::unexpected(RsaError::Internal);
    if (BN_cmp(m.get(), n.get()) >= 0) return std::unexpected(RsaError::InputTooLarge);
    if (BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) != 1) {
        return std::unexpected(RsaError::Internal);
    }
    const auto mod_len = static_cast<std::size_t>(BN_num_bytes(n.get()));
    std::vector<std::uint8_t> out(mod_len + 8, 0);
    if (BN_bn2lebinpad(c.get(), out.data(), static_cast<int>(mod_len)) < 0) {
        return std::unexpected(RsaError::Internal);
    }
    return out;
}

}  // namespace tessel::pdu::license
