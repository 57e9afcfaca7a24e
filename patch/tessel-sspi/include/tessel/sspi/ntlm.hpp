// The NTLM client of the provider (MS-NLMP, NTLMv2 with extended session security, key
// exchange and the MIC): NEGOTIATE out, CHALLENGE in, AUTHENTICATE out, then the sealing of
// both directions.
//
//   client                                server
//   NEGOTIATE_MESSAGE      ---------->
//                          <----------    CHALLENGE_MESSAGE (challenge, target info)
//   AUTHENTICATE_MESSAGE   ---------->    (responses, encrypted session key, MIC)
//
// Spent after an error. One owner; no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/credssp_provider.hpp"
#include "tessel/sspi/ntlm_crypto.hpp"

namespace tessel::sspi {

using tessel::async::ProviderError;

inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_SIGN = 0x00000010;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_SEAL = 0x00000020;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// A CHALLENGE_MESSAGE as read; views are copied.
struct ChallengeMessage {
    std::uint32_t flags = 0;
    Challenge8 server_challenge{};
    std::vector<std::uint8_t> target_name;
    std::vector<std::uint8_t> target_info;   // the AV pairs, checked to end with MsvAvEOL
    std::optional<std::uint64_t> timestamp;  // MsvAvTimestamp
};

// Errors (status SEC_E_INVALID_TOKEN): wrong signature or type, a field outside the message,
// AV pairs that run past their field or lack the end marker. Trailing bytes are allowed (the
// payload is addressed by offsets).
[[nodiscard]] std::expected<ChallengeMessage, ProviderError> read_challenge(ByteSpan message);

// What a test fixes and a real client draws: the client challenge, the session key and the
// time (FILETIME) when the server sent none.
struct NtlmRandom {
    std::function<Challenge8()> client_challenge;
    std::function<Key16()> session_key;
    std::function<std::uint64_t()> now;
};
[[nodiscard]] NtlmRandom system_random();

struct NtlmIdentity {
    std::vector<std::uint8_t> user;      // UTF-16LE
    std::vector<std::uint8_t> domain;    // UTF-16LE
    std::vector<std::uint8_t> password;  // UTF-16LE; wiped with the client
    std::vector<std::uint8_t> spn;       // UTF-16LE "TERMSRV/host", into MsvAvTargetName
};

class NtlmClient {
  public:
    NtlmClient(NtlmIdentity identity, NtlmRandom random);
    ~NtlmClient();
    NtlmClient(const NtlmClient&) = delete;
    NtlmClient& operator=(const NtlmClient&) = delete;

    // The NEGOTIATE_MESSAGE (kept for the MIC).
    [[nodiscard]] std::vector<std::uint8_t> negotiate();
    // The AUTHENTICATE_MESSAGE for `challenge`; sets up sealing.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, ProviderError> authenticate(
        ByteSpan challenge);

    // After authenticate().
    [[nodiscard]] SealingDirection& outgoing() { return *out_; }
    [[nodiscard]] SealingDirection& incoming() { return *in_; }
    [[nodiscard]] const Key16& exported_session_key() const noexcept { return exported_; }

  private:
    NtlmIdentity id_;
    NtlmRandom random_;
    std::vector<std::uint8_t> negotiate_;
    Key16 exported_{};
    std::optional<SealingDirection> out_;
    std::optional<SealingDirection> in_;
};

}  // namespace tessel::sspi
