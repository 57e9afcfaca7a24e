#include "tessel/pdu/license/server_pdus.hpp"

#include <algorithm>

#include "contexts.hpp"
#include "framing.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"
#include "text.hpp"

namespace tessel::pdu::license {

using core::ReadCursor;
using core::WriteCursor;
using framing::read_sized;
using framing::write_header;
using framing::write_sized;

// ---- Server License Request ----------------------------------------------------------------

std::expected<ServerLicenseRequest, DecodeError> ServerLicenseRequest::decode_body(
    const LicenseHeader& header, ReadCursor& src) {
    constexpr auto C = ctx::LICENSE_REQUEST_DECODE;
    ServerLicenseRequest r;
    r.license_header = header;
    TESSEL_TRY(src.ensure(C, RANDOM_SIZE + 4));
    r.server_random = src.read_array<RANDOM_SIZE>();
    r.product_info.version = src.read_u32();
    TESSEL_TRY_ASSIGN(auto company, read_sized(src, C, "cbCompanyName", MAX_PRODUCT_TEXT_SIZE));
    r.product_info.company_name = text::from_utf16le(company);
    TESSEL_TRY_ASSIGN(auto product, read_sized(src, C, "cbProductId", MAX_PRODUCT_TEXT_SIZE));
    r.product_info.product_id = text::from_utf16le(product);

    TESSEL_TRY_ASSIGN(auto kex, BinaryBlob::decode(src, BB_KEY_EXCHG_ALG_BLOB));
    if (kex.data.size() % 4 != 0) {
        return std::unexpected(
            DecodeError::invalid_field(C, "KeyExchangeList", "length is not a multiple of 4"));
    }
    ReadCursor algs{kex.data};
    while (!algs.is_empty()) r.key_exchange_list.push_back(algs.read_u32());

    TESSEL_TRY_ASSIGN(auto cert, BinaryBlob::decode(src, BB_CERTIFICATE_BLOB));
    r.server_certificate_bytes = std::move(cert.data);

    TESSEL_TRY(src.ensure(C, 4));
    const std::uint32_t count = src.read_u32();
    // Each scope is a blob of at least 4 bytes: a count the rest cannot hold is refused
    // before any element is read.
    if (count > MAX_SCOPE_COUNT || count > src.len() / 4) {
        return std::unexpected(DecodeError::invalid_field(C, "ScopeCount", "too many scopes"));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto scope, BinaryBlob::decode(src, BB_SCOPE_BLOB));
        r.scope_list.push_back(text::from_nul_terminated(scope.data));
    }
    return r;
}

std::size_t ServerLicenseRequest::size() const {
    std::size_t n = LICENSE_HEADER_SIZE + RANDOM_SIZE + 4;
    n += 4 + text::to_utf16le_nul(product_info.company_name).size();
    n += 4 + text::to_utf16le_nul(product_info.product_id).size();
    n += 4 + 4 * key_exchange_list.size();
    n += 4 + server_certificate_bytes.size();
    n += 4;
    for (const auto& s : scope_list) n += 4 + s.size() + 1;
    return n;
}

std::expected<void, EncodeError> ServerLicenseRequest::encode(WriteCursor& dst) const {
    constexpr auto C = ctx::LICENSE_REQUEST_ENCODE;
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(C, total));
    TESSEL_TRY(write_header(dst, license_header, total));
    dst.write_slice(server_random);
    dst.write_u32(product_info.version);
    TESSEL_TRY(
        write_sized(dst, C, "cbCompanyName", text::to_utf16le_nul(product_info.company_name)));
    TESSEL_TRY(write_sized(dst, C, "cbProductId", text::to_utf16le_nul(product_info.product_id)));
    BinaryBlob kex{BB_KEY_EXCHG_ALG_BLOB, {}};
    for (std::uint32_t a : key_exchange_list) {
        for (int i = 0; i < 4; ++i) kex.data.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
    }
    TESSEL_TRY(kex.encode(dst));
    TESSEL_TRY((BinaryBlob{BB_CERTIFICATE_BLOB, server_certificate_bytes}.encode(dst)));
    TESSEL_TRY_ASSIGN(auto count,
                      core::cast_length<std::uint32_t>(C, "ScopeCount", scope_list.size()));
    dst.write_u32(count);
    for (const auto& s : scope_list) {
        TESSEL_TRY((BinaryBlob{BB_SCOPE_BLOB, text::to_nul_terminated(s)}.encode(dst)));
    }
    return {};
}

std::expected<ServerCertificate, LicensePduError> ServerLicenseRequest::server_certificate() const {
    if (server_certificate_bytes.empty()) {
        return std::unexpected(LicensePduError{LicensePduErrorKind::UnableToGetPublicKey});
    }
    return ServerCertificate::parse(server_certificate_bytes);
}

std::expected<RsaPublicKey, LicensePduError> ServerLicenseRequest::server_public_key() const {
    TESSEL_TRY_ASSIGN(auto cert, server_certificate());
    return cert.public_key();
}

// ---- Server Platform Challenge -------------------------------------------------------------

std::expected<ServerPlatformChallenge, DecodeError> ServerPlatformChallenge::decode_body(
    const LicenseHeader& header, ReadCursor& src) {
    constexpr auto C = ctx::CHALLENGE_DECODE;
    ServerPlatformChallenge c;
    c.license_header = header;
    TESSEL_TRY(src.ensure(C, 4));
    c.connect_flags = src.read_u32();
    TESSEL_TRY_ASSIGN(auto blob, BinaryBlob::decode(src, BB_ANY_BLOB));
    c.encrypted_platform_challenge = std::move(blob.data);
    TESSEL_TRY(src.ensure(C, MAC_SIZE));
    c.mac_data = src.read_array<MAC_SIZE>();
    return c;
}

std::size_t ServerPlatformChallenge::size() const {
    return LICENSE_HEADER_SIZE + 4 + 4 + encrypted_platform_challenge.size() + MAC_SIZE;
}

std::expected<void, EncodeError> ServerPlatformChallenge::encode(WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(ctx::CHALLENGE_ENCODE, total));
    TESSEL_TRY(write_header(dst, license_header, total));
    dst.write_u32(connect_flags);
    TESSEL_TRY((BinaryBlob{BB_ANY_BLOB, encrypted_platform_challenge}.encode(dst)));
    dst.write_slice(mac_data);
    return {};
}

// ---- Licence information and Upgrade License -----------------------------------------------

std::expected<LicenseInformation, DecodeError> LicenseInformation::decode(ReadCursor& src) {
    constexpr auto C = ctx::LICENSE_INFORMATION_DECODE;
    LicenseInformation li;
    TESSEL_TRY(src.ensure(C, 4));
    li.version = src.read_u32();
    TESSEL_TRY_ASSIGN(auto scope, read_sized(src, C, "cbScope", MAX_PRODUCT_TEXT_SIZE));
    li.scope = text::from_nul_terminated(scope);
    TESSEL_TRY_ASSIGN(auto company, read_sized(src, C, "cbCompanyName", MAX_PRODUCT_TEXT_SIZE));
    li.company_name = text::from_utf16le(company);
    TESSEL_TRY_ASSIGN(auto product, read_sized(src, C, "cbProductId", MAX_PRODUCT_TEXT_SIZE));
    li.product_id = text::from_utf16le(product);
    // The licence itself is bounded by the frame it arrived in.
    TESSEL_TRY_ASSIGN(auto data, read_sized(src, C, "cbLicenseInfo", UINT32_MAX));
    li.license_info.assign(data.begin(), data.end());
    return li;
}

std::size_t LicenseInformation::size() const {
    return 4 + 4 + scope.size() + 1 + 4 + text::to_utf16le_nul(company_name).size() + 4 +
           text::to_utf16le_nul(product_id).size() + 4 + license_info.size();
}

std::expected<void, EncodeError> LicenseInformation::encode(WriteCursor& dst) const {
    constexpr auto C = ctx::LICENSE_INFORMATION_ENCODE;
    TESSEL_TRY(dst.ensure(C, size()));
    dst.write_u32(version);
    TESSEL_TRY(write_sized(dst, C, "cbScope", text::to_nul_terminated(scope)));
    TESSEL_TRY(write_sized(dst, C, "cbCompanyName", text::to_utf16le_nul(company_name)));
    TESSEL_TRY(write_sized(dst, C, "cbProductId", text::to_utf16le_nul(product_id)));
    return write_sized(dst, C, "cbLicenseInfo", license_info);
}

std::expected<ServerUpgradeLicense, DecodeError> ServerUpgradeLicense::decode_body(
    const LicenseHeader& header, ReadCursor& src) {
    ServerUpgradeLicense u;
    u.license_header = header;
    TESSEL_TRY_ASSIGN(auto blob, BinaryBlob::decode(src, BB_ENCRYPTED_DATA_BLOB));
    u.encrypted_license_info = std::move(blob.data);
    TESSEL_TRY(src.ensure(ctx::UPGRADE_DECODE, MAC_SIZE));
    u.mac_data = src.read_array<MAC_SIZE>();
    return u;
}

std::size_t ServerUpgradeLicense::size() const {
    return LICENSE_HEADER_SIZE + 4 + encrypted_license_info.size() + MAC_SIZE;
}

std::expected<void, EncodeError> ServerUpgradeLicense::encode(WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(ctx::UPGRADE_ENCODE, total));
    TESSEL_TRY(write_header(dst, license_header, total));
    TESSEL_TRY((BinaryBlob{BB_ENCRYPTED_DATA_BLOB, encrypted_license_info}.encode(dst)));
    dst.write_slice(mac_data);
    return {};
}

std::expected<std::vector<std::uint8_t>, LicensePduError> ServerUpgradeLicense::verify_mac(
    const LicenseEncryptionData& keys) const {
    auto plain = rc4(keys.license_key, encrypted_license_info);
    if (!mac_equal(license_mac(keys.mac_salt_key, plain), mac_data)) {
        secure_wipe(plain);
        return std::unexpected(LicensePduError{LicensePduErrorKind::InvalidMacData});
    }
    return plain;
}

}  // namespace tessel::pdu::license
