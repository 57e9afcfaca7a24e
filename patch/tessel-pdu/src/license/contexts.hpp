// Context texts of the licensing decoders and encoders (one place, so every error of a step
// names it the same way).
#pragma once

#include <string_view>

namespace tessel::pdu::license::ctx {

inline constexpr std::string_view LICENSE_PDU_DECODE =
    "<tessel_pdu::rdp::server_license::LicensePdu as tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view LICENSE_PDU_ENCODE =
    "<tessel_pdu::rdp::server_license::LicensePdu as tessel_core::encode::Encode>::encode";
inline constexpr std::string_view HEADER_DECODE =
    "<tessel_pdu::rdp::server_license::LicenseHeader as tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view HEADER_ENCODE =
    "<tessel_pdu::rdp::server_license::LicenseHeader as tessel_core::encode::Encode>::encode";
inline constexpr std::string_view BLOB_DECODE =
    "<tessel_pdu::rdp::server_license::BlobHeader as tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view BLOB_ENCODE =
    "<tessel_pdu::rdp::server_license::BlobHeader as tessel_core::encode::Encode>::encode";
inline constexpr std::string_view ERROR_MESSAGE_DECODE =
    "<tessel_pdu::rdp::server_license::licensing_error_message::LicensingErrorMessage as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view ERROR_MESSAGE_ENCODE =
    "<tessel_pdu::rdp::server_license::licensing_error_message::LicensingErrorMessage as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view LICENSE_REQUEST_DECODE =
    "<tessel_pdu::rdp::server_license::server_license_request::ServerLicenseRequest as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view LICENSE_REQUEST_ENCODE =
    "<tessel_pdu::rdp::server_license::server_license_request::ServerLicenseRequest as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view CERTIFICATE_DECODE =
    "<tessel_pdu::rdp::server_license::server_license_request::cert::ServerCertificate as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view CERTIFICATE_ENCODE =
    "<tessel_pdu::rdp::server_license::server_license_request::cert::ServerCertificate as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view CHALLENGE_DECODE =
    "<tessel_pdu::rdp::server_license::server_platform_challenge::ServerPlatformChallenge as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view CHALLENGE_ENCODE =
    "<tessel_pdu::rdp::server_license::server_platform_challenge::ServerPlatformChallenge as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view UPGRADE_DECODE =
    "<tessel_pdu::rdp::server_license::server_upgrade_license::ServerUpgradeLicense as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view UPGRADE_ENCODE =
    "<tessel_pdu::rdp::server_license::server_upgrade_license::ServerUpgradeLicense as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view LICENSE_INFORMATION_DECODE =
    "<tessel_pdu::rdp::server_license::server_upgrade_license::LicenseInformation as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view LICENSE_INFORMATION_ENCODE =
    "<tessel_pdu::rdp::server_license::server_upgrade_license::LicenseInformation as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view NEW_LICENSE_REQUEST_DECODE =
    "<tessel_pdu::rdp::server_license::client_new_license_request::ClientNewLicenseRequest as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view NEW_LICENSE_REQUEST_ENCODE =
    "<tessel_pdu::rdp::server_license::client_new_license_request::ClientNewLicenseRequest as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view LICENSE_INFO_DECODE =
    "<tessel_pdu::rdp::server_license::client_license_info::ClientLicenseInfo as "
    "tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view LICENSE_INFO_ENCODE =
    "<tessel_pdu::rdp::server_license::client_license_info::ClientLicenseInfo as "
    "tessel_core::encode::Encode>::encode";
inline constexpr std::string_view CHALLENGE_RESPONSE_DECODE =
    "<tessel_pdu::rdp::server_license::client_platform_challenge_response::"
    "ClientPlatformChallengeResponse as tessel_core::decode::Decode<'_>>::decode";
inline constexpr std::string_view CHALLENGE_RESPONSE_ENCODE =
    "<tessel_pdu::rdp::server_license::client_platform_challenge_response::"
    "ClientPlatformChallengeResponse as tessel_core::encode::Encode>::encode";

}  // namespace tessel::pdu::license::ctx
