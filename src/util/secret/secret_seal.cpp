// ChaCha20-Poly1305 through OpenSSL's EVP interface; the context is freed (and its key
// schedule wiped by OpenSSL) when each call ends.
#include "util/secret/secret_seal.hpp"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace tolvarin::util {
namespace {

// Encrypts one message into a single byte vector and opens it again, keeping no state between
// calls. seal puts the ciphertext first and appends tag and nonce, so open_sealed finds the three
// parts by counting 28 bytes back from the end. Both check sizes before they hand raw pointers to
// OpenSSL, then run init, updates and final in that order on a context owned by Ctx.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes int lengths: feed long inputs in pieces.
constexpr std::size_t kPiece = 1u << 30;

// Bad sizes, OpenSSL failures and a tag mismatch all give this one text, so a caller cannot tell
// them apart.
std::unexpected<SealError> cipher_error() {
    return std::unexpected(SealError{"aead::Error"});
}

}  // namespace

// A nonce must not repeat under the same key. Nothing here detects a repeat; write_secret meets
// the rule by drawing random bytes for each write.
std::expected<std::vector<std::uint8_t>, SealError> seal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::string_view plaintext) {
    // OpenSSL reads 32 key bytes and 12 nonce bytes through bare pointers, so a shorter span would
    // be read past its end.
    if (key.size() != kSealKeySize || nonce.size() != kSealNonceSize) return cipher_error();
    if (plaintext.size() >= kSealMaxPlaintext) return cipher_error();
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                   nonce.data()) != 1)
        return cipher_error();
    // A 5-byte plaintext gives 33 bytes: ciphertext at 0 to 4, tag at 5 to 20, nonce at 21 to 32.
    std::vector<std::uint8_t> out(plaintext.size() + kSealOverhead);
    std::size_t done = 0;
    while (done < plaintext.size()) {
        const std::size_t n = std::min(kPiece, plaintext.size() - done);
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                              static_cast<int>(n)) != 1)
            return cipher_error();
        done += static_cast<std::size_t>(len);
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) != 1) return cipher_error();
    // The tag can be fetched only once the final call has succeeded.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kSealTagSize),
                            out.data() + plaintext.size()) != 1)
        return cipher_error();
    std::copy(nonce.begin(), nonce.end(),
              out.begin() + static_cast<std::ptrdiff_t>(plaintext.size() + kSealTagSize));
    return out;
}

std::expected<pure::SecretBytes, SealError> open_sealed(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> sealed) {
    if (key.size() != kSealKeySize || sealed.size() < kSealOverhead) return cipher_error();
    const std::size_t n = sealed.size() - kSealOverhead;
    const auto ciphertext = sealed.first(n);
    const auto tag = sealed.subspan(n, kSealTagSize);
    const auto nonce = sealed.last(kSealNonceSize);
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                   nonce.data()) != 1)
        return cipher_error();
    // The expected tag has to be in the context before the final call, which compares it. The cast
    // is there because the control call takes a non-const pointer for reading and writing alike.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kSealTagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return cipher_error();
    // Decrypted bytes stay in this wiped buffer and are dropped unless the tag matches.
    pure::SecretBytes plain(n);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t piece = std::min(kPiece, n - done);
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &len, ciphertext.data() + done,
                              static_cast<int>(piece)) != 1)
            return cipher_error();
        done += static_cast<std::size_t>(len);
    }
    int len = 0;
    // Until this returns 1 the bytes in plain are unauthenticated. It also runs for an empty
    // secret, where n is 0 and the loop is skipped, so a 28-byte value still has its tag checked.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &len) != 1) return cipher_error();
    return plain;
}

}  // namespace tolvarin::util
