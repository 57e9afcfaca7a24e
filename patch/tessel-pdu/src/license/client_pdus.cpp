#include "tessel/pdu/license/client_pdus.hpp"

#include "contexts.hpp"
#include "framing.hpp"
#include "text.hpp"

namespace tessel::pdu::license {

using core::ReadCursor;
using core::WriteCursor;
using framing::write_header;

namespace {

std::expected<std::vector<std::uint8_t>, LicensePduError> encrypt_premaster(
    const ServerLicenseRequest& request, const PremasterSecret& premaster) {
    auto key = request.server_public_key();
    if (!key) return std::unexpected(std::move(key).error());
    auto enc = rsa_encrypt_le(*key, premaster);
    if (!enc) {
        return std::unexpected(LicensePduError{LicensePduErrorKind::RsaKeyEncryptionError,
                                               enc.error() == RsaError::InputTooLarge
                                                   ? "modulus too small for the premaster secret"
                                                   : "invalid public key"});
    }
    return std::move(*enc);
}

std::expected<std::vector<std::uint8_t>, DecodeError> blob(ReadCursor& src, std::uint16_t type) {
    auto b = BinaryBlob::decode(src, type);
    if (!b) return std::unexpected(std::move(b).error());
    return std::move(b->data);
}

// The fields both client key-exchange PDUs start with: algorithm, platform, client random and
// the encrypted premaster secret.
template <class Pdu>
std::expected<void, DecodeError> read_key_exchange(ReadCursor& src, std::string_view context,
                                                   Pdu& p) {
    TESSEL_TRY(src.ensure(context, 8 + RANDOM_SIZE));
    p.preferred_key_exchange_alg = src.read_u32();
    p.platform_id = src.read_u32();
    p.client_random = src.read_array<RANDOM_SIZE>();
    TESSEL_TRY_ASSIGN(p.encrypted_premaster_secret, blob(src, BB_RANDOM_BLOB));
    return {};
}

template <class Pdu>
void write_key_exchange(WriteCursor& dst, const Pdu& p) {
    dst.write_u32(p.preferred_key_exchange_alg);
    dst.write_u32(p.platform_id);
    dst.write_slice(p.client_random);
}

}  // namespace

std::array<std::uint8_t, HARDWARE_ID_BLOCK_SIZE> hardware_id_block(const HardwareId& id) {
    std::array<std::uint8_t, HARDWARE_ID_BLOCK_SIZE> out{};
    WriteCursor cur{out};
    cur.write_u32(PLATFORM_ID);
    for (std::uint32_t v : id) cur.write_u32(v);
    return out;
}

// ---- Client New License Request ------------------------------------------------------------

std::expected<std::pair<ClientNewLicenseRequest, LicenseEncryptionData>, LicensePduError>
ClientNewLicenseRequest::from_server_license_request(const ServerLicenseRequest& request,
                                                     const Random& client_random,
                                                     const PremasterSecret& premaster_secret,
                                                     std::string_view username,
                                                     std::string_view machine_name) {
    TESSEL_TRY_ASSIGN(auto encrypted, encrypt_premaster(request, premaster_secret));
    ClientNewLicenseRequest pdu;
    pdu.client_random = client_random;
    pdu.encrypted_premaster_secret = std::move(encrypted);
    pdu.client_username = std::string(username);
    pdu.client_machine_name = std::string(machine_name);
    auto header = LicenseHeader::make(PreambleMessageType::NewLicenseRequest,
                                      pdu.size() - LICENSE_HEADER_SIZE);
    if (!header) return std::unexpected(LicensePduError::pdu(std::move(header).error()));
    pdu.license_header = *header;
    auto keys = derive_license_keys(premaster_secret, client_random, request.server_random);
    return std::pair{std::move(pdu), std::move(keys)};
}

std::expected<ClientNewLicenseRequest, DecodeError> ClientNewLicenseRequest::decode_body(
    const LicenseHeader& header, ReadCursor& src) {
    ClientNewLicenseRequest p;
    p.license_header = header;
    TESSEL_TRY(read_key_exchange(src, ctx::NEW_LICENSE_REQUEST_DECODE, p));
    TESSEL_TRY_ASSIGN(auto user, blob(src, BB_CLIENT_USER_NAME_BLOB));
    p.client_username = text::from_nul_terminated(user);
    TESSEL_TRY_ASSIGN(auto machine, blob(src, BB_CLIENT_MACHINE_NAME_BLOB));
    p.client_machine_name = text::from_nul_terminated(machine);
    return p;
}

std::size_t ClientNewLicenseRequest::size() const {
    return LICENSE_HEADER_SIZE + 8 + RANDOM_SIZE + 4 + encrypted_premaster_secret.size() + 4 +
           client_username.size() + 1 + 4 + client_machine_name.size() + 1;
}

std::expected<void, EncodeError> ClientNewLicenseRequest::encode(WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(ctx::NEW_LICENSE_REQUEST_ENCODE, total));
    TESSEL_TRY(write_header(dst, license_header, total));
    write_key_exchange(dst, *this);
    TESSEL_TRY((BinaryBlob{BB_RANDOM_BLOB, encrypted_premaster_secret}.encode(dst)));
    TESSEL_TRY(
        (BinaryBlob{BB_CLIENT_USER_NAME_BLOB, text::to_nul_terminated(client_username)}.encode(
            dst)));
    TESSEL_TRY(
        (BinaryBlob{BB_CLIENT_MACHINE_NAME_BLOB, text::to_nul_terminated(client_machine_name)}
             .encode(dst)));
    return {};
}

// ---- Client License Information ------------------------------------------------------------

std::expected<std::pair<ClientLicenseInfo, LicenseEncryptionData>, LicensePduError>
ClientLicenseInfo::from_server_license_request(const ServerLicenseRequest& request,
                                               const Random& client_random,
                                               const PremasterSecret& premaster_secret,
                                               const HardwareId& hardware_id,
                                               std::vector<std::uint8_t> license_info) {
    TESSEL_TRY_ASSIGN(auto encrypted, encrypt_premaster(request, premaster_secret));
    auto keys = derive_license_keys(premaster_secret, client_random, request.server_random);
    auto hwid = hardware_id_block(hardware_id);
    ClientLicenseInfo pdu;
    pdu.client_random = client_random;
    pdu.encrypted_premaster_secret = std::move(encrypted);
    pdu.license_info = std::move(license_info);
    pdu.encrypted_hwid = rc4(keys.license_key, hwid);
    pdu.mac_data = license_mac(keys.mac_salt_key, hwid);
    secure_wipe(hwid);
    auto header =
        LicenseHeader::make(PreambleMessageType::LicenseInfo, pdu.size() - LICENSE_HEADER_SIZE);
    if (!header) return std::unexpected(LicensePduError::pdu(std::move(header).error()));
    pdu.license_header = *header;
    return std::pair{std::move(pdu), std::move(keys)};
}

std::expected<ClientLicenseInfo, DecodeError> ClientLicenseInfo::decode_body(
    const LicenseHeader& header, ReadCursor& src) {
    ClientLicenseInfo p;
    p.license_header = header;
    TESSEL_TRY(read_key_exchange(src, ctx::LICENSE_INFO_DECODE, p));
    TESSEL_TRY_ASSIGN(p.license_info, blob(src, BB_DATA_BLOB));
    TESSEL_TRY_ASSIGN(p.encrypted_hwid, blob(src, BB_ENCRYPTED_DATA_BLOB));
    TESSEL_TRY(src.ensure(ctx::LICENSE_INFO_DECODE, MAC_SIZE));
    p.mac_data = src.read_array<MAC_SIZE>();
    return p;
}

std::size_t ClientLicenseInfo::size() const {
    return LICENSE_HEADER_SIZE + 8 + RANDOM_SIZE + 4 + encrypted_premaster_secret.size() + 4 +
           license_info.size() + 4 + encrypted_hwid.size() + MAC_SIZE;
}

std::expected<void, EncodeError> ClientLicenseInfo::encode(WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(ctx::LICENSE_INFO_ENCODE, total));
    TESSEL_TRY(write_header(dst, license_header, total));
    write_key_exchange(dst, *this);
    TESSEL_TRY((BinaryBlob{BB_RANDOM_BLOB, encrypted_premaster_secret}.encode(dst)));
    TESSEL_TRY((BinaryBlob{BB_DATA_BLOB, license_info}.encode(dst)));
    TESSEL_TRY((BinaryBlob{BB_ENCRYPTED_DATA_BLOB, encrypted_hwid}.encode(dst)));
    dst.write_slice(mac_data);
    return {};
}

// ---- Client Platform Challenge Response ----------------------------------------------------

std::expected<ClientPlatformChallengeResponse, LicensePduError>
ClientPlatformChallengeResponse::from_server_platform_challenge(
    const ServerPlatformChallenge& challenge, const HardwareId& hardware_id,
    const LicenseEncryptionData& keys) {
    auto plain = rc4(keys.license_key, challenge.encrypted_platform_challenge);
    if (!mac_equal(license_mac(keys.mac_salt_key, plain), challenge.mac_data)) {
        return std::unexpected(LicensePduError{LicensePduErrorKind::InvalidMacData});
    }
    if (plain.size() > UINT16_MAX) {
        return std::unexpected(
            LicensePduError{LicensePduErrorKind::InvalidField, "decrypted challenge len"});
    }
    std::vector<std::uint8_t> response(8 + plain.size());
    WriteCursor cur{response};
    cur.write_u16(CHALLENGE_RESPONSE_VERSION);
    cur.write_u16(CHALLENGE_RESPONSE_CLIENT_TYPE_OTHER);
    cur.write_u16(CHALLENGE_RESPONSE_LICENSE_DETAIL_DETAIL);
    cur.write_u16(static_cast<std::uint16_t>(plain.size()));
    cur.write_slice(plain);
    auto hwid = hardware_id_block(hardware_id);

    std::vector<std::uint8_t> mac_input(response);
    mac_input.insert(mac_input.end(), hwid.begin(), hwid.end());

    ClientPlatformChallengeResponse pdu;
    pdu.encrypted_challenge_response_data = rc4(keys.license_key, response);
    pdu.encrypted_hwid = rc4(keys.license_key, hwid);
    pdu.mac_data = license_mac(keys.mac_salt_key, mac_input);
    secure_wipe(plain);
    secure_wipe(response);
    secure_wipe(mac_input);
    secure_wipe(hwid);
    auto header = LicenseHeader::make(PreambleMessageType::PlatformChallengeResponse,
                                      pdu.size() - LICENSE_HEADER_SIZE);
    if (!header) return std::unexpected(LicensePduError::pdu(std::move(header).error()));
    pdu.license_header = *header;
    return pdu;
}

std::expected<ClientPlatformChallengeResponse, DecodeError>
ClientPlatformChallengeResponse::decode_body(const LicenseHeader& header, ReadCursor& src) {
    ClientPlatformChallengeResponse p;
    p.license_header = header;
    TESSEL_TRY_ASSIGN(p.encrypted_challenge_response_data, blob(src, BB_ENCRYPTED_DATA_BLOB));
    TESSEL_TRY_ASSIGN(p.encrypted_hwid, blob(src, BB_ENCRYPTED_DATA_BLOB));
    TESSEL_TRY(src.ensure(ctx::CHALLENGE_RESPONSE_DECODE, MAC_SIZE));
    p.mac_data = src.read_array<MAC_SIZE>();
    return p;
}

std::size_t ClientPlatformChallengeResponse::size() const {
    return LICENSE_HEADER_SIZE + 4 + encrypted_challenge_response_data.size() + 4 +
           encrypted_hwid.size() + MAC_SIZE;
}

std::expected<void, EncodeError> ClientPlatformChallengeResponse::encode(WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY(dst.ensure(ctx::CHALLENGE_RESPONSE_ENCODE, total));
    TESSEL_TRY(write_header(dst, license_header, total));
    TESSEL_TRY((BinaryBlob{BB_ENCRYPTED_DATA_BLOB, encrypted_challenge_response_data}.encode(dst)));
    TESSEL_TRY((BinaryBlob{BB_ENCRYPTED_DATA_BLOB, encrypted_hwid}.encode(dst)));
    dst.write_slice(mac_data);
    return {};
}

}  // namespace tessel::pdu::license
