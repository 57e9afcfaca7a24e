// TSRequest (MS-CSSP 2.2.1) as DER, and TSCredentials with password credentials.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "tessel/async/credssp_provider.hpp"

namespace tessel::sspi {

[[nodiscard]] std::vector<std::uint8_t> encode_ts_request(const tessel::async::TsRequest& r);

// Fields in MS-CSSP order; errorCode only from version 3, clientNonce only from version 5.
// Bytes after the fields are ignored. Failures (kind InvalidData, or UnexpectedEof for
// "failed to fill whole buffer") carry the texts of der.hpp, "invalid integer len", "invalid
// length of the length", "the length is too big" and "Got ClientNonce with invalid length: N".
[[nodiscard]] std::expected<tessel::async::TsRequest, tessel::stream::IoError> decode_ts_request(
    std::span<const std::uint8_t> frame);

// TSCredentials { credType 1, TSPasswordCreds { domain, user, password } } (UTF-16LE texts).
[[nodiscard]] std::vector<std::uint8_t> encode_password_credentials(
    std::span<const std::uint8_t> domain, std::span<const std::uint8_t> user,
    std::span<const std::uint8_t> password);

}  // namespace tessel::sspi
