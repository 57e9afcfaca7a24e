#include "conn/ssh/keys/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "util/codec/base64.hpp"

namespace tolvarin::conn::ssh::ppk {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that are wiped when destroyed.
struct SecretBytes {
    Bytes b;
    SecretBytes() = default;
    explicit SecretBytes(Bytes v) : b(std::move(v)) {}
    SecretBytes(SecretBytes&&) = default;
    SecretBytes& operator=(SecretBytes&&) = default;
    ~SecretBytes() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

struct Reader {
    const Bytes& data;
    std::size_t at = 0;
    std::optional<Bytes> string() {
        if (data.size() - at < 4) return std::nullopt;
        std::uint32_t n = (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
                          (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        if (data.size() - at < n) return std::nullopt;
        Bytes out(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    }
};

void put_u32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_string(Bytes& out, const Bytes& v) {
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}
void put_string(Bytes& out, std::string_view v) {
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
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
    Bytes public_blob, private_blob, mac;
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
        return std::pair<std::string, std::string>(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    };
    auto read_lines = [&](std::size_t count) -> std::expected<Bytes, PpkError> {
        std::string joined;
        for (std::size_t k = 0; k < count; ++k) {
            if (i >= lines.size()) return std::unexpected(PpkError::malformed("truncated key file"));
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
            return std::unexpected(PpkError::malformed(fmt::format("malformed line {} of key file", i + 1)));
        }
        ++i;
        auto& [name, value] = *h;
        if (name.starts_with("PuTTY-User-Key-File-")) {
            p.version = name == "PuTTY-User-Key-File-3" ? 3 : name == "PuTTY-User-Key-File-2" ? 2 : 0;
            if (!p.version) return std::unexpected(PpkError::unsupported("PuTTY key version", name));
            p.algorithm = value;
        } else if (name == "Public-Lines" || name == "Private-Lines") {
            std::size_t count = 0;
            try {
                count = std::stoul(value);
            } catch (...) {
                return std::unexpected(PpkError::malformed(fmt::format("invalid {}", name)));
            }
            if (count > 1024) return std::unexpected(PpkError::malformed(fmt::format("invalid {}", name)));
            auto blob = read_lines(count);
            if (!blob) return std::unexpected(blob.error());
            (name == "Public-Lines" ? p.public_blob : p.private_blob) = std::move(*blob);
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

Bytes sha1(std::initializer_list<std::string_view> parts) {
    Bytes out(20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

bool aes256_cbc_decrypt(const Bytes& key, const Bytes& iv, Bytes& data) {
    if (data.size() % 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    ok = ok && EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    OPENSSL_cleanse(data.data(), data.size());
    data = std::move(out);
    return ok;
}

// The OpenSSH private section's fields of one key, from PuTTY's public and private blobs.
std::expected<SecretBytes, PpkError> openssh_fields(const std::string& algorithm, const Bytes& pub,
                                                       const Bytes& priv) {
    Reader pr{pub};
    Reader sr{priv};
    auto type = pr.string();
    if (!type || std::string(type->begin(), type->end()) != algorithm) {
        return std::unexpected(PpkError::malformed("public key does not match the key's algorithm"));
    }
    SecretBytes out;
    if (algorithm == "ssh-ed25519") {
        auto pk = pr.string();
        auto sk = sr.string();
        if (!pk || !sk || pk->size() != 32) return std::unexpected(PpkError::malformed("malformed ed25519 key"));
        // The private integer may carry a leading zero byte as an mpint.
        while (sk->size() > 32 && sk->front() == 0) sk->erase(sk->begin());
        if (sk->size() != 32) return std::unexpected(PpkError::malformed("malformed ed25519 key"));
        put_string(out.b, *pk);
        Bytes both = *sk;
        both.insert(both.end(), pk->begin(), pk->end());
        put_string(out.b, both);
        OPENSSL_cleanse(both.data(), both.size());
        OPENSSL_cleanse(sk->data(), sk->size());
        return out;
    }
    if (algorithm == "ssh-rsa") {
        auto e = pr.string(), n = pr.string();
        auto d = sr.string(), p = sr.string(), q = sr.string(), iqmp = sr.string();
        if (!e || !n || !d || !p || !q || !iqmp) return std::unexpected(PpkError::malformed("malformed RSA key"));
        for (const Bytes* f : {&*n, &*e, &*d, &*iqmp, &*p, &*q}) put_string(out.b, *f);
        for (Bytes* f : {&*d, &*p, &*q, &*iqmp}) OPENSSL_cleanse(f->data(), f->size());
        return out;
    }
    if (algorithm.starts_with("ecdsa-sha2-")) {
        auto curve = pr.string(), point = pr.string();
        auto d = sr.string();
        if (!curve || !point || !d) return std::unexpected(PpkError::malformed("malformed ECDSA key"));
        put_string(out.b, *curve);
        put_string(out.b, *point);
        put_string(out.b, *d);
        OPENSSL_cleanse(d->data(), d->size());
        return out;
    }
    return std::unexpected(PpkError::unsupported("PuTTY key algorithm", algorithm));
}

}  // namespace

bool is_ppk(std::string_view text) { return text.starts_with("PuTTY-User-Key-File-"); }

std::expected<core::SecretString, PpkError> decode(std::string_view text,
                                                     const std::optional<core::SecretString>& phrase) {
    auto parsed = parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto& p = *parsed;
    const bool encrypted = p.encryption == "aes256-cbc";
    if (!encrypted && p.encryption != "none") return std::unexpected(PpkError::unsupported("encryption", p.encryption));
    if (encrypted && !phrase) return std::unexpected(PpkError::of(PpkError::Kind::MissingPassPhrase));
    const std::string_view pass = encrypted ? phrase->view() : std::string_view();

    SecretBytes mac_key;
    SecretBytes priv(std::move(p.private_blob));
    if (p.version == 3) {
        Bytes cipher_key(32), iv(16);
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
            if (!salt || memory > (1u << 22) || passes > 1000 || lanes == 0 || lanes > 64) {
                return std::unexpected(PpkError::malformed("invalid Argon2 parameters"));
            }
            argon2_type type = kdf == "Argon2id" ? Argon2_id : kdf == "Argon2i" ? Argon2_i : kdf == "Argon2d" ? Argon2_d
                                                                                                              : argon2_type(-1);
            if (type == argon2_type(-1)) return std::unexpected(PpkError::unsupported("key derivation", kdf));
            SecretBytes derived(Bytes(80));
            int rc = argon2_hash(passes, memory, lanes, pass.data(), pass.size(), salt->data(), salt->size(),
                                 derived.b.data(), derived.b.size(), nullptr, 0, type, ARGON2_VERSION_13);
            if (rc != ARGON2_OK) return std::unexpected(PpkError::key_derivation(argon2_error_message(rc)));
            std::copy(derived.b.begin(), derived.b.begin() + 32, cipher_key.begin());
            std::copy(derived.b.begin() + 32, derived.b.begin() + 48, iv.begin());
            mac_key.b.assign(derived.b.begin() + 48, derived.b.end());
            if (!aes256_cbc_decrypt(cipher_key, iv, priv.b)) return std::unexpected(PpkError::of(PpkError::Kind::Decryption));
            OPENSSL_cleanse(cipher_key.data(), cipher_key.size());
        }
    } else {
        mac_key.b = sha1({"putty-private-key-file-mac-key", pass});
        if (encrypted) {
            const char zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
            Bytes a = sha1({std::string_view(zero, 4), pass});
            Bytes b = sha1({std::string_view(one, 4), pass});
            Bytes key(a.begin(), a.end());
            key.insert(key.end(), b.begin(), b.begin() + 12);
            Bytes iv(16, 0);
            const bool ok = aes256_cbc_decrypt(key, iv, priv.b);
            OPENSSL_cleanse(key.data(), key.size());
            if (!ok) return std::unexpected(PpkError::of(PpkError::Kind::Decryption));
        }
    }
    // MAC over algorithm, encryption, comment, public blob and the (decrypted) private blob.
    SecretBytes mac_data;
    put_string(mac_data.b, p.algorithm);
    put_string(mac_data.b, p.encryption);
    put_string(mac_data.b, p.comment);
    put_string(mac_data.b, p.public_blob);
    put_string(mac_data.b, priv.b);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(p.version == 3 ? EVP_sha256() : EVP_sha1(), mac_key.b.data(), static_cast<int>(mac_key.b.size()),
         mac_data.b.data(), mac_data.b.size(), mac, &mac_len);
    if (mac_len != p.mac.size() || CRYPTO_memcmp(mac, p.mac.data(), mac_len) != 0) {
        return std::unexpected(PpkError::of(encrypted ? PpkError::Kind::WrongPassPhrase : PpkError::Kind::Corrupt));
    }
    auto fields = openssh_fields(p.algorithm, p.public_blob, priv.b);
    if (!fields) return std::unexpected(fields.error());

    // An unencrypted openssh-key-v1 key in memory.
    SecretBytes blob;
    const std::string magic("openssh-key-v1\0", 15);
    blob.b.insert(blob.b.end(), magic.begin(), magic.end());
    put_string(blob.b, std::string_view("none"));
    put_string(blob.b, std::string_view("none"));
    put_string(blob.b, std::string_view(""));
    put_u32(blob.b, 1);
    put_string(blob.b, p.public_blob);
    SecretBytes section;
    std::array<std::uint8_t, 4> check{};
    platform::secure_random(check);
    section.b.insert(section.b.end(), check.begin(), check.end());
    section.b.insert(section.b.end(), check.begin(), check.end());
    put_string(section.b, p.algorithm);
    section.b.insert(section.b.end(), fields->b.begin(), fields->b.end());
    put_string(section.b, p.comment);
    for (std::uint8_t pad = 1; section.b.size() % 8; ++pad) section.b.push_back(pad);
    put_string(blob.b, section.b);
    constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
    constexpr std::size_t kLine = 70;
    const core::SecretString b64(util::base64_encode(std::span<const std::uint8_t>(blob.b)));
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
