#include "tessel/pdu/license/server_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "tessel/core/cursor.hpp"

namespace tessel::pdu::license {

namespace {

using K = LicensePduErrorKind;

constexpr std::size_t RSA_KEY_FIXED_SIZE = 20;  // magic, keylen, bitlen, datalen, pubExp

std::unexpected<LicensePduError> fail(K kind, std::string_view detail = {}) {
    return std::unexpected(LicensePduError{kind, detail});
}

std::expected<ProprietaryCertificate, LicensePduError> parse_proprietary(core::ReadCursor& src) {
    if (src.len() < 12) return fail(K::InvalidCertificateLength, "proprietary certificate");
    ProprietaryCertificate cert;
    cert.signature_algorithm_id = src.read_u32();
    cert.key_algorithm_id = src.read_u32();
    if (cert.signature_algorithm_id != SIGNATURE_ALG_RSA) {
        return fail(K::InvalidPropCertSignatureAlgorithmId);
    }
    if (cert.key_algorithm_id != KEY_EXCHANGE_ALG_RSA)
        return fail(K::InvalidPropCertKeyAlgorithmId);
    const std::uint16_t key_blob_type = src.read_u16();
    const std::uint16_t key_blob_len = src.read_u16();
    if (key_blob_type != BB_RSA_KEY_BLOB) return fail(K::InvalidBlobType, "wPublicKeyBlobType");
    if (src.len() < key_blob_len || key_blob_len < RSA_KEY_FIXED_SIZE) {
        return fail(K::InvalidCertificateLength, "wPublicKeyBlobLen");
    }
    core::ReadCursor key = src.split(key_blob_len);
    if (key.read_u32() != RSA1_MAGIC) return fail(K::InvalidRsaPublicKeyMagic);
    auto& pk = cert.public_key;
    pk.key_len = key.read_u32();
    pk.bit_len = key.read_u32();
    pk.data_len = key.read_u32();
    pk.public_exponent = key.read_u32();
    // keylen counts the modulus and its 8 bytes of padding, and must fill the blob.
    if (pk.key_len != key.len() || pk.key_len <= 8) return fail(K::InvalidRsaPublicKeyLength);
    if (pk.bit_len % 8 != 0 || pk.bit_len / 8 + 8 != pk.key_len) {
        return fail(K::InvalidRsaPublicKeyBitLength);
    }
    if (pk.data_len != pk.bit_len / 8 - 1) return fail(K::InvalidRsaPublicKeyDataLength);
    auto modulus = key.read_remaining();
    pk.modulus_le.assign(modulus.begin(), modulus.end());
    if (src.len() < 4) return fail(K::InvalidCertificateLength, "signature blob");
    const std::uint16_t sig_type = src.read_u16();
    const std::uint16_t sig_len = src.read_u16();
    if (sig_type != BB_RSA_SIGNATURE_BLOB) return fail(K::InvalidBlobType, "wSignatureBlobType");
    if (src.len() < sig_len) return fail(K::InvalidCertificateLength, "wSignatureBlobLen");
    auto sig = src.read_slice(sig_len);
    cert.signature.assign(sig.begin(), sig.end());
    return cert;
}

std::expected<X509CertificateChain, LicensePduError> parse_chain(core::ReadCursor& src) {
    if (src.len() < 4) return fail(K::InvalidCertificateLength, "NumCertBlobs");
    const std::uint32_t count = src.read_u32();
    if (count < MIN_X509_CERTIFICATES || count > MAX_X509_CERTIFICATES) {
        return fail(K::InvalidX509CertificatesAmount);
    }
    X509CertificateChain chain;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (src.len() < 4) return fail(K::InvalidCertificateLength, "cbCert");
        const std::uint32_t len = src.read_u32();
        if (src.len() < len) return fail(K::InvalidCertificateLength, "abCert");
        auto der = src.read_slice(len);
        chain.certificates.emplace_back(der.begin(), der.end());
    }
    return chain;
}

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};

std::expected<RsaPublicKey, LicensePduError> x509_public_key(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
    if (!cert)
        return std::unexpected(
            LicensePduError::invalid_x509_certificate(der, "not a DER certificate"));
    EVP_PKEY* pkey = X509_get0_pubkey(cert.get());  // owned by the certificate
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
        return std::unexpected(LicensePduError::invalid_x509_certificate(der, "not an RSA key"));
    }
    BIGNUM* n_raw = nullptr;
    BIGNUM* e_raw = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n_raw) == 1 &&
                    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e_raw) == 1;
    std::unique_ptr<BIGNUM, BnFree> n{n_raw};
    std::unique_ptr<BIGNUM, BnFree> e{e_raw};
    if (!ok)
        return std::unexpected(
            LicensePduError::invalid_x509_certificate(der, "unreadable RSA key"));
    if (BN_num_bits(e.get()) > 32) {
        return std::unexpected(
            LicensePduError::invalid_x509_certificate(der, "RSA exponent wider than 32 bits"));
    }
    RsaPublicKey key;
    key.modulus_be.resize(static_cast<std::size_t>(BN_num_bytes(n.get())));
    BN_bn2bin(n.get(), key.modulus_be.data());
    key.exponent = static_cast<std::uint32_t>(BN_get_word(e.get()));
    return key;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::expected<ServerCertificate, LicensePduError> ServerCertificate::parse(
    std::span<const std::uint8_t> bytes) {
    core::ReadCursor src{bytes};
    if (src.len() < 4) return fail(K::InvalidCertificateLength, "dwVersion");
    const std::uint32_t version = src.read_u32();
    ServerCertificate cert;
    cert.temporary = (version & CERT_TEMPORARY) != 0;
    switch (version & ~CERT_TEMPORARY) {
        case CERT_CHAIN_VERSION_1: {
            auto body = parse_proprietary(src);
            if (!body) return std::unexpected(std::move(body).error());
            cert.body = std::move(*body);
            return cert;
        }
        case CERT_CHAIN_VERSION_2: {
            auto body = parse_chain(src);
            if (!body) return std::unexpected(std::move(body).error());
            cert.body = std::move(*body);
            return cert;
        }
        default:
            return fail(K::InvalidCertificateVersion);
    }
}

std::vector<std::uint8_t> ServerCertificate::serialize() const {
    std::vector<std::uint8_t> out;
    if (const auto* prop = std::get_if<ProprietaryCertificate>(&body)) {
        put_u32(out, CERT_CHAIN_VERSION_1 | (temporary ? CERT_TEMPORARY : 0));
        put_u32(out, prop->signature_algorithm_id);
        put_u32(out, prop->key_algorithm_id);
        const auto& pk = prop->public_key;
        put_u16(out, BB_RSA_KEY_BLOB);
        put_u16(out, static_cast<std::uint16_t>(RSA_KEY_FIXED_SIZE + pk.modulus_le.size()));
        put_u32(out, RSA1_MAGIC);
        put_u32(out, pk.key_len);
        put_u32(out, pk.bit_len);
        put_u32(out, pk.data_len);
        put_u32(out, pk.public_exponent);
        out.insert(out.end(), pk.modulus_le.begin(), pk.modulus_le.end());
        put_u16(out, BB_RSA_SIGNATURE_BLOB);
        put_u16(out, static_cast<std::uint16_t>(prop->signature.size()));
        out.insert(out.end(), prop->signature.begin(), prop->signature.end());
    } else {
        const auto& chain = std::get<X509CertificateChain>(body);
        put_u32(out, CERT_CHAIN_VERSION_2 | (temporary ? CERT_TEMPORARY : 0));
        put_u32(out, static_cast<std::uint32_t>(chain.certificates.size()));
        for (const auto& c : chain.certificates) {
            put_u32(out, static_cast<std::uint32_t>(c.size()));
            out.insert(out.end(), c.begin(), c.end());
        }
        out.insert(out.end(), 8 + 4 * chain.certificates.size(), 0);
    }
    return out;
}

std::expected<RsaPublicKey, LicensePduError> ServerCertificate::public_key() const {
    if (const auto* prop = std::get_if<ProprietaryCertificate>(&body)) {
        const auto& pk = prop->public_key;
        RsaPublicKey key;
        key.exponent = pk.public_exponent;
        const std::size_t n = pk.bit_len / 8;
        if (n > pk.modulus_le.size()) return fail(K::InvalidRsaPublicKeyBitLength);
        key.modulus_be.assign(
            pk.modulus_le.rbegin() + static_cast<std::ptrdiff_t>(pk.modulus_le.size() - n),
            pk.modulus_le.rend());
        auto first = std::find_if(key.modulus_be.begin(), key.modulus_be.end(),
                                  [](std::uint8_t b) { return b != 0; });
        key.modulus_be.erase(key.modulus_be.begin(), first);
        if (key.modulus_be.empty() || key.exponent == 0) return fail(K::InvalidRsaPublicKeyLength);
        return key;
    }
    const auto& chain = std::get<X509CertificateChain>(body);
    return x509_public_key(chain.certificates.back());
}

ProprietaryRsaKey make_proprietary_key(std::span<const std::uint8_t> modulus_be,
                                       std::uint32_t exponent) {
    ProprietaryRsaKey k;
    k.bit_len = static_cast<std::uint32_t>(modulus_be.size() * 8);
    k.key_len = static_cast<std::uint32_t>(modulus_be.size() + 8);
    k.data_len = static_cast<std::uint32_t>(modulus_be.size() - 1);
    k.public_exponent = exponent;
    k.modulus_le.assign(modulus_be.rbegin(), modulus_be.rend());
    k.modulus_le.insert(k.modulus_le.end(), 8, 0);
    return k;
}

}  // namespace tessel::pdu::license
