#include "conn/ssh/keys/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "pure/base64.hpp"
#include "pure/secret_bytes.hpp"

namespace tolvarin::conn::ssh::ppk {

namespace {

// The Argon2 parameters come from the file, and the derivation runs before the MAC can show
// that the file is damaged: memory (KiB) times passes is bounded, so that a hostile file
// cannot hold a thread for hours. puttygen's defaults (8 MiB, passes tuned to about a tenth of
// a second) are far below it; at the bound the derivation takes some seconds.
constexpr std::uint64_t kMaxArgon2Work = std::uint64_t{1} << 24;

using Bytes = std::vector<std::uint8_t>;
using pure::SecretBytes;
using ByteView = std::span<const std::uint8_t>;

ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads SSH strings out of a blob. The values may be key material, so they come out wiping.
struct Reader {
    ByteView data;
    std::size_t at = 0;
    std::optional<SecretBytes> string() {
        if (data.size() - at < 4) return std::nullopt;
        std::uint32_t n = (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
                          (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        if (data.size() - at < n) return std::nullopt;
        SecretBytes out(data.subspan(at, n));
        at += n;
        return out;
    }
};

void put_u32(SecretBytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_string(SecretBytes& out, ByteView v) {
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    out.append(v);
}
void put_string(SecretBytes& out, std::string_view v) {
    put_string(out, bytes_of(v));
}

std::optional<Bytes> from_hex(std::string_view h) {
    if (h.size() % 2) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < h.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(h[i]), lo = nib(h[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

struct Parsed {
    int version = 0;
    std::string algorithm, encryption, comment;
    Bytes public_blob, mac;
    SecretBytes private_blob;
    std::map<std::string, std::string> fields;
};

std::expected<Parsed, PpkError> parse(std::string_view text) {
    Parsed p;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    std::size_t i = 0;
    auto header = [&](std::string_view line) -> std::optional<std::pair<std::string, std::string>> {
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) return std::nullopt;
        return std::pair<std::string, std::string>(std::string(line.substr(0, colon)),
                                                   std::string(line.substr(colon + 2)));
    };
    auto read_lines = [&](std::size_t count) -> std::expected<Bytes, PpkError> {
        std::string joined;
        for (std::size_t k = 0; k < count; ++k) {
            if (i >= lines.size())
                return std::unexpected(PpkError::malformed("truncated key file"));
            joined += lines[i++];
        }
        auto decoded = util::base64_decode(joined);
        if (!decoded) return std::unexpected(PpkError::malformed("invalid base64 in key file"));
        return std::move(*decoded);
    };
    while (i < lines.size()) {
        auto h = header(lines[i]);
        if (!h) {
            if (lines[i].empty()) {
                ++i;
                continue;
            }
            return std::unexpected(
                PpkError::malformed(fmt::format("malformed line {} of key file", i + 1)));
        }
        ++i;
        auto& [name, value] = *h;
        if (name.starts_with("PuTTY-User-Key-File-")) {
            p.version = name == "PuTTY-User-Key-File-3"   ? 3
                        : name == "PuTTY-User-Key-File-2" ? 2
                                                          : 0;
            if (!p.version)
                return std::unexpected(PpkError::unsupported("PuTTY key version", name));
            p.algorithm = value;
        } else if (name == "Public-Lines" || name == "Private-Lines") {
            std::size_t count = 0;
            try {
                count = std::stoul(value);
            } catch (...) {
                return std::unexpected(PpkError::malformed(fmt::format("invalid {}", name)));
            }
            if (count > 1024)
                return std::unexpected(PpkError::malformed(fmt::format("invalid {}", name)));
            auto blob = read_lines(count);
            if (!blob) return std::unexpected(blob.error());
            if (name == "Public-Lines") {
                p.public_blob = std::move(*blob);
            } else {
                p.private_blob = SecretBytes(std::move(*blob));
            }
        } else if (name == "Private-MAC") {
            auto mac = from_hex(value);
            if (!mac) return std::unexpected(PpkError::malformed("invalid Private-MAC"));
            p.mac = std::move(*mac);
        } else {
            p.fields[name] = value;
        }
    }
    if (!p.version) return std::unexpected(PpkError::malformed("not a PuTTY key file"));
    p.encryption = p.fields["Encryption"];
    p.comment = p.fields["Comment"];
    if (p.mac.empty() || p.public_blob.empty() || p.private_blob.empty()) {
        return std::unexpected(PpkError::malformed("incomplete PuTTY key file"));
    }
    return p;
}

SecretBytes sha1(std::initializer_list<std::string_view> parts) {
    SecretBytes out(20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Decrypts `data` in place; without padding the output is exactly as long as the input.
bool aes256_cbc_decrypt(ByteView key, ByteView iv, SecretBytes& data) {
    if (data.size() % 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    SecretBytes out(data.size() + 16);
    int n = 0, m = 0;
    ok = ok &&
         EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    ok = ok && static_cast<std::size_t>(n + m) == data.size();
    if (ok) std::copy_n(out.data(), data.size(), data.data());
    return ok;
}

// The OpenSSH private section's fields of one key, from PuTTY's public and private blobs.
std::expected<SecretBytes, PpkError> openssh_fields(const std::string& algorithm, ByteView pub,
                                                    ByteView priv) {
    Reader pr{pub};
    Reader sr{priv};
    auto type = pr.string();
    if (!type || !std::ranges::equal(type->span(), bytes_of(algorithm))) {
        return std::unexpected(
            PpkError::malformed("public key does not match the key's algorithm"));
    }
    SecretBytes out;
    if (algorithm == "ssh-ed25519") {
        auto pk = pr.string();
        auto sk = sr.string();
        if (!pk || !sk || pk->size() != 32)
            return std::unexpected(PpkError::malformed("malformed ed25519 key"));
        // The private integer may carry a leading zero byte as an mpint.
        ByteView seed = sk->span();
        while (seed.size() > 32 && seed.front() == 0) seed = seed.subspan(1);
        if (seed.size() != 32) return std::unexpected(PpkError::malformed("malformed ed25519 key"));
        put_string(out, pk->span());
        SecretBytes both;
        both.reserve(seed.size() + pk->size());
        both.append(seed);
        both.append(pk->span());
        put_string(out, both.span());
        return out;
    }
    if (algorithm == "ssh-rsa") {
        auto e = pr.string(), n = pr.string();
        auto d = sr.string(), p = sr.string(), q = sr.string(), iqmp = sr.string();
        if (!e || !n || !d || !p || !q || !iqmp)
            return std::unexpected(PpkError::malformed("malformed RSA key"));
        for (const SecretBytes* f : {&*n, &*e, &*d, &*iqmp, &*p, &*q}) put_string(out, f->span());
        return out;
    }
    if (algorithm.starts_with("ecdsa-sha2-")) {
        auto curve = pr.string(), point = pr.string();
        auto d = sr.string();
        if (!curve || !point || !d)
            return std::unexpected(PpkError::malformed("malformed ECDSA key"));
        put_string(out, curve->span());
        put_string(out, point->span());
        put_string(out, d->span());
        return out;
    }
    return std::unexpected(PpkError::unsupported("PuTTY key algorithm", algorithm));
}

}  // namespace

bool is_ppk(std::string_view text) {
    return text.starts_with("PuTTY-User-Key-File-");
}

std::expected<core::SecretString, PpkError> decode(
    std::string_view text, const std::optional<core::SecretString>& phrase) {
    auto parsed = parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto& p = *parsed;
    const bool encrypted = p.encryption == "aes256-cbc";
    if (!encrypted && p.encryption != "none")
        return std::unexpected(PpkError::unsupported("encryption", p.encryption));
    if (encrypted && !phrase)
        return std::unexpected(PpkError::of(PpkError::Kind::MissingPassPhrase));
    const std::string_view pass = encrypted ? phrase->view() : std::string_view();

    SecretBytes mac_key;
    SecretBytes priv(std::move(p.private_blob));
    if (p.version == 3) {
        if (encrypted) {
            const std::string kdf = p.fields["Key-Derivation"];
            auto salt = from_hex(p.fields["Argon2-Salt"]);
            std::uint32_t memory = 0, passes = 0, lanes = 0;
            try {
                memory = static_cast<std::uint32_t>(std::stoul(p.fields["Argon2-Memory"]));
                passes = static_cast<std::uint32_t>(std::stoul(p.fields["Argon2-Passes"]));
                lanes = static_cast<std::uint32_t>(std::stoul(p.fields["Argon2-Parallelism"]));
            } catch (...) {
                return std::unexpected(PpkError::malformed("invalid Argon2 parameters"));
            }
            if (!salt || memory > (1u << 22) || passes > 1000 || lanes == 0 || lanes > 64 ||
                std::uint64_t{memory} * passes > kMaxArgon2Work) {
                return std::unexpected(PpkError::malformed("invalid Argon2 parameters"));
            }
            // Not argon2_type(-1) for "none": that is outside the enumeration's values.
            std::optional<argon2_type> type;
            if (kdf == "Argon2id") type = Argon2_id;
            if (kdf == "Argon2i") type = Argon2_i;
            if (kdf == "Argon2d") type = Argon2_d;
            if (!type) return std::unexpected(PpkError::unsupported("key derivation", kdf));
            // Cipher key (32 bytes), IV (16) and MAC key (32), in that order.
            SecretBytes derived(80);
            int rc = argon2_hash(passes, memory, lanes, pass.data(), pass.size(), salt->data(),
                                 salt->size(), derived.data(), derived.size(), nullptr, 0, *type,
                                 ARGON2_VERSION_13);
            if (rc != ARGON2_OK)
                return std::unexpected(PpkError::key_derivation(argon2_error_message(rc)));
            mac_key = SecretBytes(derived.span().subspan(48));
            if (!aes256_cbc_decrypt(derived.span().subspan(0, 32), derived.span().subspan(32, 16),
                                    priv)) {
                return std::unexpected(PpkError::of(PpkError::Kind::Decryption));
            }
        }
    } else {
        mac_key = sha1({"putty-private-key-file-mac-key", pass});
        if (encrypted) {
            const char zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
            // The key is SHA-1(0 || phrase) followed by the first 12 bytes of SHA-1(1 || phrase).
            const SecretBytes a = sha1({std::string_view(zero, 4), pass});
            const SecretBytes b = sha1({std::string_view(one, 4), pass});
            SecretBytes key;
            key.reserve(32);
            key.append(a.span());
            key.append(b.span().subspan(0, 12));
            const std::array<std::uint8_t, 16> iv{};
            if (!aes256_cbc_decrypt(key.span(), iv, priv))
                return std::unexpected(PpkError::of(PpkError::Kind::Decryption));
        }
    }
    // MAC over algorithm, encryption, comment, public blob and the (decrypted) private blob.
    SecretBytes mac_data;
    put_string(mac_data, p.algorithm);
    put_string(mac_data, p.encryption);
    put_string(mac_data, p.comment);
    put_string(mac_data, ByteView(p.public_blob));
    put_string(mac_data, priv.span());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(p.version == 3 ? EVP_sha256() : EVP_sha1(), mac_key.data(),
         static_cast<int>(mac_key.size()), mac_data.data(), mac_data.size(), mac, &mac_len);
    if (mac_len != p.mac.size() || CRYPTO_memcmp(mac, p.mac.data(), mac_len) != 0) {
        return std::unexpected(
            PpkError::of(encrypted ? PpkError::Kind::WrongPassPhrase : PpkError::Kind::Corrupt));
    }
    auto fields = openssh_fields(p.algorithm, p.public_blob, priv.span());
    if (!fields) return std::unexpected(fields.error());

    // An unencrypted openssh-key-v1 key in memory.
    SecretBytes blob;
    const std::string magic("openssh-key-v1\0", 15);
    blob.append(bytes_of(magic));
    put_string(blob, std::string_view("none"));
    put_string(blob, std::string_view("none"));
    put_string(blob, std::string_view(""));
    put_u32(blob, 1);
    put_string(blob, ByteView(p.public_blob));
    SecretBytes section;
    std::array<std::uint8_t, 4> check{};
    platform::secure_random(check);
    section.append(check);
    section.append(check);
    put_string(section, p.algorithm);
    section.append(fields->span());
    put_string(section, p.comment);
    for (std::uint8_t pad = 1; section.size() % 8; ++pad) section.push_back(pad);
    put_string(blob, section.span());
    constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
    constexpr std::size_t kLine = 70;
    const core::SecretString b64(util::base64_encode(blob.span()));
    // Sized once, so that no growth leaves an unwiped copy of the key behind.
    std::string armored;
    armored.reserve(kBegin.size() + b64.size() + b64.size() / kLine + 1 + kEnd.size());
    armored.append(kBegin);
    for (std::size_t i = 0; i < b64.size(); i += kLine) {
        armored.append(b64.view().substr(i, kLine));
        armored.push_back('\n');
    }
    armored.append(kEnd);
    return core::SecretString(std::move(armored));
}

}  // namespace tolvarin::conn::ssh::ppk
