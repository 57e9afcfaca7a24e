#include "tessel/pdu/license/license_error.hpp"

#include <array>
#include <utility>

namespace tessel::pdu::license {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view text;
};

// Indexed by the enumeration value, in declaration order.
constexpr std::array<KindInfo, 38> kInfo{{
    {"IOError", "input/output error"},
    {"Utf8Error", "invalid UTF-8 text"},
    {"DerError", "invalid DER encoding"},
    {"InvalidField", "invalid field"},
    {"InvalidPreamble", "invalid licensing preamble"},
    {"InvalidLicenseType", "invalid license type"},
    {"InvalidErrorCode", "invalid licensing error code"},
    {"InvalidStateTransition", "invalid licensing state transition"},
    {"InvalidBlobType", "invalid blob type"},
    {"RandomNumberGenerationError", "unable to generate random number"},
    {"UnableToGetPublicKey",
     "attempted to retrieve the server public key from a server license request message that "
     "does not have a certificate"},
    {"RsaKeyEncryptionError", "unable to encrypt RSA public key"},
    {"InvalidKeyExchangeValue", "invalid key exchange value"},
    {"InvalidMacData", "MAC checksum generated over decrypted data does not match the server's"},
    {"InvalidChallengeResponseDataVersion", "invalid platform challenge response data version"},
    {"InvalidChallengeResponseDataClientType",
     "invalid platform challenge response data client type"},
    {"InvalidChallengeResponseDataLicenseDetail",
     "invalid platform challenge response data license detail level"},
    {"InvalidX509Certificate", "invalid x509 certificate"},
    {"InvalidCertificateVersion", "invalid certificate version"},
    {"InvalidX509CertificatesAmount", "invalid x509 certificates amount"},
    {"InvalidPropCertSignatureAlgorithmId",
     "invalid proprietary certificate signature algorithm ID"},
    {"InvalidPropCertKeyAlgorithmId", "invalid proprietary certificate key algorithm ID"},
    {"InvalidRsaPublicKeyMagic", "invalid RSA public key magic"},
    {"InvalidRsaPublicKeyLength", "invalid RSA public key length"},
    {"InvalidRsaPublicKeyDataLength", "invalid RSA public key data length"},
    {"InvalidRsaPublicKeyBitLength", "invalid RSA public key bit length"},
    {"InvalidSecurityFlags", "invalid security flags"},
    {"UnexpectedError", "the server returned an unexpected error"},
    {"UnexpectedLicenseMessage", "got unexpected license message"},
    {"UnexpectedServerError", "the server returned an unexpected error"},
    {"ValidClientStatus", "the server returned STATUS_VALID_CLIENT"},
    {"InvalidKeyExchangeAlgorithm", "invalid key exchange algorithm"},
    {"InvalidCompanyNameLength", "invalid company name length"},
    {"InvalidProductIdLength", "invalid product ID length"},
    {"InvalidScopeCount", "invalid scope count"},
    {"InvalidCertificateLength", "invalid certificate length"},
    {"BlobTooSmall", "blob too small"},
    {"Pdu", "PDU error"},
}};

const KindInfo& info(LicensePduErrorKind k) {
    return kInfo[static_cast<std::size_t>(k)];
}

}  // namespace

std::string_view kind_name(LicensePduErrorKind kind) noexcept {
    return info(kind).name;
}

LicensePduError LicensePduError::invalid_x509_certificate(std::vector<std::uint8_t> cert_der,
                                                          std::string_view reason) {
    LicensePduError e{LicensePduErrorKind::InvalidX509Certificate, reason};
    e.cert_der_ = std::move(cert_der);
    return e;
}

LicensePduError LicensePduError::with_message(LicensePduErrorKind kind,
                                              LicensingErrorMessage message) {
    LicensePduError e{kind};
    e.message_ = std::make_shared<const LicensingErrorMessage>(std::move(message));
    return e;
}

LicensePduError LicensePduError::pdu(core::DecodeError inner) {
    LicensePduError e{LicensePduErrorKind::Pdu, "decode error"};
    e.set_source(std::move(inner));
    return e;
}

LicensePduError LicensePduError::pdu(core::EncodeError inner) {
    LicensePduError e{LicensePduErrorKind::Pdu, "encode error"};
    e.set_source(std::move(inner));
    return e;
}

std::string LicensePduError::to_string() const {
    std::string out{info(kind_).text};
    if (message_) {
        out += " (";
        out += license::to_string(message_->error_code);
        out += ')';
    } else if (!detail_.empty()) {
        out += ": ";
        out += detail_;
    }
    return out;
}

std::string LicensePduError::debug_string() const {
    std::string out{info(kind_).name};
    if (kind_ == LicensePduErrorKind::InvalidX509Certificate) {
        out += " { cert_der: " + std::to_string(cert_der_.size()) + " bytes, reason: ";
        out += detail_;
        out += " }";
    } else if (message_) {
        out += " { error_code: ";
        out += license::to_string(message_->error_code);
        out += ", state_transition: " +
               std::to_string(static_cast<std::uint32_t>(message_->state_transition)) + " }";
    } else if (source_) {
        out += "(" + source_->display() + ")";
    } else if (!detail_.empty()) {
        out += "(";
        out += detail_;
        out += ")";
    }
    return out;
}

std::string LicensePduError::to_string_alternate() const {
    std::string out = to_string();
    if (source_) {
        out += ", caused by: ";
        out += source_->display_alternate();
    }
    return out;
}

}  // namespace tessel::pdu::license
