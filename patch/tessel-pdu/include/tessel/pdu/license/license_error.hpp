// The licensing error: why a licensing PDU could not be built, checked or used. The connector
// carries it as the source of its own error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.hpp"
#include "tessel/pdu/license/license_header.hpp"

namespace tessel::pdu::license {

enum class LicensePduErrorKind {
    IOError,
    Utf8Error,
    DerError,
    InvalidField,
    InvalidPreamble,
    InvalidLicenseType,
    InvalidErrorCode,
    InvalidStateTransition,
    InvalidBlobType,
    RandomNumberGenerationError,
    UnableToGetPublicKey,
    RsaKeyEncryptionError,
    InvalidKeyExchangeValue,
    InvalidMacData,
    InvalidChallengeResponseDataVersion,
    InvalidChallengeResponseDataClientType,
    InvalidChallengeResponseDataLicenseDetail,
    InvalidX509Certificate,  // carries the certificate bytes (cert_der)
    InvalidCertificateVersion,
    InvalidX509CertificatesAmount,
    InvalidPropCertSignatureAlgorithmId,
    InvalidPropCertKeyAlgorithmId,
    InvalidRsaPublicKeyMagic,
    InvalidRsaPublicKeyLength,
    InvalidRsaPublicKeyDataLength,
    InvalidRsaPublicKeyBitLength,
    InvalidSecurityFlags,
    UnexpectedError,  // carries the server's LicensingErrorMessage
    UnexpectedLicenseMessage,
    UnexpectedServerError,  // carries the server's LicensingErrorMessage
    ValidClientStatus,      // carries the server's LicensingErrorMessage
    InvalidKeyExchangeAlgorithm,
    InvalidCompanyNameLength,
    InvalidProductIdLength,
    InvalidScopeCount,
    InvalidCertificateLength,
    BlobTooSmall,
    Pdu,  // a PDU decode or encode error, attached as the source
};

[[nodiscard]] std::string_view kind_name(LicensePduErrorKind kind) noexcept;

class LicensePduError {
  public:
    explicit LicensePduError(LicensePduErrorKind kind, std::string_view detail = {})
        : kind_(kind), detail_(detail) {}

    // Builders for the kinds with a payload.
    [[nodiscard]] static LicensePduError invalid_x509_certificate(
        std::vector<std::uint8_t> cert_der, std::string_view reason);
    [[nodiscard]] static LicensePduError with_message(LicensePduErrorKind kind,
                                                      LicensingErrorMessage message);
    [[nodiscard]] static LicensePduError pdu(core::DecodeError e);
    [[nodiscard]] static LicensePduError pdu(core::EncodeError e);

    [[nodiscard]] LicensePduErrorKind kind() const noexcept { return kind_; }
    // A static text that says more (the failing field, the certificate's fault), or empty.
    [[nodiscard]] std::string_view detail() const noexcept { return detail_; }
    // The certificate bytes of InvalidX509Certificate; empty otherwise.
    [[nodiscard]] const std::vector<std::uint8_t>& cert_der() const noexcept { return cert_der_; }
    // The server message of UnexpectedError, UnexpectedServerError, ValidClientStatus.
    [[nodiscard]] const LicensingErrorMessage* message() const noexcept { return message_.get(); }
    [[nodiscard]] const core::ErrorSource* source() const noexcept { return source_.get(); }
    template <class E>
    [[nodiscard]] const E* source_as() const noexcept {
        if (!source_ || source_->type() != typeid(E)) return nullptr;
        return static_cast<const E*>(source_->address());
    }
    template <class E>
    LicensePduError& set_source(E src) & {
        source_ = std::make_shared<core::detail::ErrorSourceOf<E>>(std::move(src));
        return *this;
    }

    // Display text: a sentence naming what failed, e.g. "invalid MAC data".
    [[nodiscard]] std::string to_string() const;
    // Debug form: the kind's name with its payload, e.g. "InvalidX509Certificate { cert_der: 12
    // bytes, reason: ... }".
    [[nodiscard]] std::string debug_string() const;
    // The display text followed by the source's alternate text.
    [[nodiscard]] std::string to_string_alternate() const;

  private:
    LicensePduErrorKind kind_;
    std::string_view detail_;
    std::vector<std::uint8_t> cert_der_;
    std::shared_ptr<const LicensingErrorMessage> message_;
    std::shared_ptr<const core::ErrorSource> source_;
};

}  // namespace tessel::pdu::license
