#include "util/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pure/base64.hpp"

namespace tolvarin::util::update {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
// "Ed" or "ED", key id, key or signature.
constexpr std::size_t kKeyBlob = 2 + kKeyIdSize + kPublicKeySize;
constexpr std::size_t kSigBlob = 2 + kKeyIdSize + kSignatureSize;
// A signature file of ours is a few hundred bytes; refuse anything far larger unread.
constexpr std::size_t kMaxFileText = 4096;

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file's text: `text` itself when it starts with a comment line, else its Base64 decoding.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
    if (text.size() > kMaxFileText) return std::unexpected(std::string(what) + " is too long");
    if (text.starts_with(kUntrustedPrefix)) return std::string(text);
    std::string compact;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    }
    auto bytes = base64_decode(compact);
    if (!bytes) return std::unexpected(std::string(what) + ": " + bytes.error().to_string());
    return std::string(bytes->begin(), bytes->end());
}

std::expected<std::vector<std::uint8_t>, std::string> blob(std::string_view line, std::size_t size,
                                                           std::string_view what) {
    auto bytes = base64_decode(line);
    if (!bytes) return std::unexpected(std::string(what) + ": " + bytes.error().to_string());
    if (bytes->size() != size)
        return std::unexpected(std::string(what) + ": " + std::to_string(bytes->size()) +
                               " bytes, expected " + std::to_string(size));
    return std::move(*bytes);
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::array<std::uint8_t, kPublicKeySize>& key,
                    std::span<const std::uint8_t, kSignatureSize> sig,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto file = file_text(text, "public key");
    if (!file) return std::unexpected(file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("public key: not a minisign public key"));
    auto bytes = blob(lines[1], kKeyBlob, "public key");
    if (!bytes) return std::unexpected(bytes.error());
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("public key: unsupported algorithm"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, kKeyIdSize, key.key_id.begin());
    std::copy_n(bytes->begin() + 2 + kKeyIdSize, kPublicKeySize, key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto file = file_text(text, "signature");
    if (!file) return std::unexpected(file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(std::string("signature: not a minisign signature"));
    auto sig = blob(lines[1], kSigBlob, "signature");
    if (!sig) return std::unexpected(sig.error());
    Signature out;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        out.prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        out.prehashed = true;
    } else {
        return std::unexpected(std::string("signature: unsupported algorithm"));
    }
    std::copy_n(sig->begin() + 2, kKeyIdSize, out.key_id.begin());
    std::copy_n(sig->begin() + 2 + kKeyIdSize, kSignatureSize, out.signature.begin());
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = blob(lines[3], kSignatureSize, "global signature");
    if (!global) return std::unexpected(global.error());
    std::copy_n(global->begin(), kSignatureSize, out.global_signature.begin());
    return out;
}

struct Blake2b512::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    state_->ctx.reset(EVP_MD_CTX_new());
    if (state_->ctx) EVP_DigestInit_ex(state_->ctx.get(), EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    if (state_->ctx) EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, kBlake2b512Size> Blake2b512::finish() {
    std::array<std::uint8_t, kBlake2b512Size> out{};
    unsigned int n = 0;
    if (state_->ctx) EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n);
    return out;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> message) {
    if (key.key_id != sig.key_id)
        return std::unexpected(std::string("the signature was made by another key"));
    if (!ed25519_verify(key.key, sig.signature, message))
        return std::unexpected(std::string("the signature does not verify"));
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key.key, sig.global_signature, global))
        return std::unexpected(std::string("the trusted comment does not verify"));
    return {};
}

std::optional<std::string> trusted_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        auto tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return std::nullopt;
}

}  // namespace tolvarin::util::update
