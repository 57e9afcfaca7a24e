// minisign public keys and signatures, verified with OpenSSL's Ed25519.
//
// A public key file is a comment line and the Base64 of "Ed", an 8-byte key id and the
// 32-byte key. A signature file is a comment line, the Base64 of the algorithm ("Ed": the
// signature covers the file itself; "ED": it covers the file's BLAKE2b-512), the key id and the
// 64-byte signature, then "trusted comment: " and its text, then the Base64 of the global
// signature over the signature and the trusted comment's text. Keys and signatures travel as
// the Base64 of the whole file's text (one line each).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::util::update {

inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kBlake2b512Size = 64;

struct PublicKey {
    std::array<std::uint8_t, kKeyIdSize> key_id{};
    std::array<std::uint8_t, kPublicKeySize> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, kKeyIdSize> key_id{};
    std::array<std::uint8_t, kSignatureSize> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, kSignatureSize> global_signature{};
};

// From the Base64 of a public key file (the configured form) or from the file's text.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// From the Base64 of a signature file or from the file's text.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);

// BLAKE2b-512, fed in pieces, for the prehashed form.
class Blake2b512 {
  public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::array<std::uint8_t, kBlake2b512Size> finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Checks, in order: the key id, the signature over `message` (the file for "Ed", its
// BLAKE2b-512 for "ED": pass what the form needs), the global signature. The error names the
// check that failed.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                                      std::span<const std::uint8_t> message);

// The value of `name:` among the tab-separated fields of a trusted comment, or nothing.
[[nodiscard]] std::optional<std::string> trusted_field(std::string_view comment,
                                                       std::string_view name);

}  // namespace tolvarin::util::update
