// The NTLMv2 computations (MS-NLMP 3.3.2, 3.4): password hashes, the responses and session
// keys, and the message sealing of extended session security. Pure functions and a small
// RC4 stream state; no message layout.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::sspi {

using Key16 = std::array<std::uint8_t, 16>;
using Challenge8 = std::array<std::uint8_t, 8>;
using ByteSpan = std::span<const std::uint8_t>;

// UTF-8 text as UTF-16LE bytes; none for text that is not UTF-8.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> utf16le(std::string_view utf8);

[[nodiscard]] Key16 hmac_md5(ByteSpan key, std::initializer_list<ByteSpan> parts);
[[nodiscard]] Key16 md5(std::initializer_list<ByteSpan> parts);

// MD4 of the UTF-16LE password.
[[nodiscard]] Key16 nt_hash(ByteSpan password_utf16);
// HMAC_MD5(nt hash, UTF-16LE(upper-case user) + UTF-16LE(domain)); `user` and `domain` are
// UTF-16LE already, the user not yet upper-cased (ASCII letters are).
[[nodiscard]] Key16 ntowf_v2(const Key16& nt, ByteSpan user_utf16, ByteSpan domain_utf16);

struct Ntlmv2Responses {
    std::vector<std::uint8_t> nt;  // NTProofStr + temp
    std::array<std::uint8_t, 24> lm{};
    Key16 session_base_key{};
};
// `target_info` is the AV pair list as it goes into temp (EOL included). With `timestamp` set
// (the server sent one) the LM response is all zeros.
[[nodiscard]] Ntlmv2Responses ntlmv2_responses(const Key16& response_key,
                                               const Challenge8& server_challenge,
                                               const Challenge8& client_challenge,
                                               std::uint64_t time, ByteSpan target_info,
                                               bool zero_lm);

// SignKey / SealKey of extended session security with 128-bit keys.
[[nodiscard]] Key16 sign_key(const Key16& exported, bool client_to_server);
[[nodiscard]] Key16 seal_key(const Key16& exported, bool client_to_server);

// RC4 whose key stream runs on across calls, as NTLM's sealing handle does.
class Rc4 {
  public:
    explicit Rc4(ByteSpan key) noexcept;
    ~Rc4();
    Rc4(const Rc4&) = delete;
    Rc4& operator=(const Rc4&) = delete;
    void apply(std::span<std::uint8_t> data) noexcept;

  private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

using Signature16 = std::array<std::uint8_t, 16>;

// One direction of sealing: its signing key, its RC4 handle and its sequence number.
class SealingDirection {
  public:
    SealingDirection(const Key16& exported, bool client_to_server)
        : sign_(sign_key(exported, client_to_server)), rc4_(seal_key(exported, client_to_server)) {}

    // Encrypts `message` in place and answers its signature.
    [[nodiscard]] Signature16 seal(std::span<std::uint8_t> message);
    // The signature alone (GSS_GetMIC); it still advances the key stream and the number.
    [[nodiscard]] Signature16 sign(ByteSpan message);
    // Decrypts in place; false (nothing usable) when the signature does not verify.
    [[nodiscard]] bool unseal(std::span<std::uint8_t> message, ByteSpan signature);
    [[nodiscard]] bool verify(ByteSpan message, ByteSpan signature);

  private:
    [[nodiscard]] Signature16 signature(ByteSpan plain);

    Key16 sign_;
    Rc4 rc4_;
    std::uint32_t seq_ = 0;
};

// Wipes a buffer in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Fills `out` from OpenSSL's seeded generator. It does not fail once seeded; a failure is a
// broken invariant and ends the process rather than sending a predictable nonce or key.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace tessel::sspi
