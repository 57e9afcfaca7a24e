// Any licensing PDU, as it travels in the user data of an MCS Send Data Indication or Request
// on the I/O channel during licensing. This is the licensing API the connector uses:
//
//   auto pdu = LicensePdu::decode(cursor);            // what the server sent
//   ClientNewLicenseRequest::from_server_license_request(...)   // answer without a licence
//   ClientLicenseInfo::from_server_license_request(...)         // answer with a stored licence
//   ClientPlatformChallengeResponse::from_server_platform_challenge(...)
//   ServerUpgradeLicense::verify_mac(keys) then LicenseInformation::decode(...)
//
// and the answer is written with its `encode` into `size()` bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/license/client_pdus.hpp"
#include "tessel/pdu/license/license_header.hpp"
#include "tessel/pdu/license/server_pdus.hpp"

namespace tessel::pdu::license {

struct LicensePdu {
    std::variant<ClientNewLicenseRequest, ClientLicenseInfo, ClientPlatformChallengeResponse,
                 ServerLicenseRequest, ServerPlatformChallenge, ServerUpgradeLicense,
                 LicensingErrorMessage>
        value;

    // Reads the security header, the preamble and the message it announces (New License and
    // Upgrade License both give a ServerUpgradeLicense). The message must fit wMsgSize;
    // bytes after wMsgSize are ignored and left in the cursor. Every error carries the context
    // "<tessel_pdu::rdp::server_license::LicensePdu as tessel_core::decode::Decode<'_>>::decode"
    // and the failing step's kind; the step's own error (naming the exact structure) is its
    // source.
    [[nodiscard]] static std::expected<LicensePdu, DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::string_view name() const;

    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
};

}  // namespace tessel::pdu::license
