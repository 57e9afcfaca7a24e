// The security statuses the provider reports, with their SSPI names, and the provider error
// that carries one.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::sspi {

inline constexpr std::uint32_t SEC_E_INTERNAL_ERROR = 0x80090304;
inline constexpr std::uint32_t SEC_E_INVALID_TOKEN = 0x80090308;
inline constexpr std::uint32_t SEC_E_LOGON_DENIED = 0x8009030C;
inline constexpr std::uint32_t SEC_E_NO_CREDENTIALS = 0x8009030E;
inline constexpr std::uint32_t SEC_E_MESSAGE_ALTERED = 0x8009030F;
inline constexpr std::uint32_t SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311;
inline constexpr std::uint32_t SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
inline constexpr std::uint32_t SEC_E_WRONG_PRINCIPAL = 0x80090322;
inline constexpr std::uint32_t SEC_E_TIME_SKEW = 0x80090324;

}  // namespace tessel::sspi
