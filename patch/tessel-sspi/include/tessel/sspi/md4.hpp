// MD4 (RFC 1320), for the NT hash of a password only: OpenSSL 3 keeps MD4 in its legacy
// provider, which a default installation does not load.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tessel::sspi {

using Md4Digest = std::array<std::uint8_t, 16>;

[[nodiscard]] Md4Digest md4(std::span<const std::uint8_t> data) noexcept;

}  // namespace tessel::sspi
