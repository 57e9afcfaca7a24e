// Cryptographic helpers of the licensing exchange, as pure functions: RC4, the MD5/SHA-1 key
// derivation of the licensing keys, the licensing MAC and the raw RSA encryption of the
// premaster secret. Nothing here keeps state between calls; key material handed out is held
// in types that wipe their bytes when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tessel::pdu::license {

inline constexpr std::size_t RANDOM_SIZE = 32;  // client and server randoms
inline constexpr std::size_t PREMASTER_SECRET_SIZE = 48;
inline constexpr std::size_t KEY_SIZE = 16;  // MAC salt key, licence key
inline constexpr std::size_t MAC_SIZE = 16;

using Random = std::array<std::uint8_t, RANDOM_SIZE>;
using PremasterSecret = std::array<std::uint8_t, PREMASTER_SECRET_SIZE>;
using Key16 = std::array<std::uint8_t, KEY_SIZE>;
using Mac = std::array<std::uint8_t, MAC_SIZE>;

// Zeroes `bytes` in a way the optimiser keeps.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;

// The keys of one licensing exchange. Wiped on destruction; copies are deliberate (the
// exchange carries them from state to state) and each copy wipes itself too.
struct LicenseEncryptionData {
    PremasterSecret premaster_secret{};
    Key16 mac_salt_key{};
    Key16 license_key{};

    LicenseEncryptionData() = default;
    LicenseEncryptionData(const LicenseEncryptionData&) = default;
    LicenseEncryptionData& operator=(const LicenseEncryptionData&) = default;
    ~LicenseEncryptionData() {
        secure_wipe(premaster_secret);
        secure_wipe(mac_salt_key);
        secure_wipe(license_key);
    }
    bool operator==(const LicenseEncryptionData&) const = default;
};

// Derives the MAC salt key and the licence key from the premaster secret and both randoms:
//   master  = H(pre, "A", c, s) | H(pre, "BB", c, s) | H(pre, "CCC", c, s)
//   blob    = H(master, "A", s, c) | H(master, "BB", s, c) | H(master, "CCC", s, c)
//   H(S, I, x, y) = MD5(S | SHA1(I | S | x | y))
//   mac_salt_key = blob[0..16), license_key = MD5(blob[16..32) | c | s)
[[nodiscard]] LicenseEncryptionData derive_license_keys(const PremasterSecret& premaster,
                                                        const Random& client_random,
                                                        const Random& server_random);

// The licensing MAC: MD5(key | 0x5C*48 | SHA1(key | 0x36*40 | u32le(len(data)) | data)).
[[nodiscard]] Mac license_mac(std::span<const std::uint8_t> mac_salt_key,
                              std::span<const std::uint8_t> data);

// Compares two MACs in constant time.
[[nodiscard]] bool mac_equal(const Mac& a, const Mac& b) noexcept;

// RC4 with a fresh key schedule: every call starts the key stream anew, as each licensing
// blob is encrypted on its own. Encrypting and decrypting are the same operation.
[[nodiscard]] std::vector<std::uint8_t> rc4(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> data);

// An RSA public key as the licensing exchange uses it: modulus as a big-endian magnitude
// without leading zero bytes, and the public exponent.
struct RsaPublicKey {
    std::vector<std::uint8_t> modulus_be;
    std::uint32_t exponent = 0;
    bool operator==(const RsaPublicKey&) const = default;
};

enum class RsaError {
    InvalidKey,     // empty or zero modulus, exponent 0
    InputTooLarge,  // the value is not below the modulus
    Internal,       // the big-number library failed (allocation)
};

// Raw RSA of the licensing exchange: the input is read as an unsigned little-endian number,
// raised to the exponent modulo the modulus, and written little-endian into a zeroed buffer of
// modulus length + 8 bytes (the form the server expects).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RsaError> rsa_encrypt_le(
    const RsaPublicKey& key, std::span<const std::uint8_t> input);

}  // namespace tessel::pdu::license
