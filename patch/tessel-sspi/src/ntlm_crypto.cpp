// NTLMv2 hashes, responses, keys and sealing.
#include "tessel/sspi/ntlm_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "tessel/sspi/md4.hpp"

namespace tessel::sspi {

namespace {
constexpr std::string_view CLIENT_SIGN =
    "session key to client-to-server signing key magic constant";
constexpr std::string_view SERVER_SIGN =
    "session key to server-to-client signing key magic constant";
constexpr std::string_view CLIENT_SEAL =
    "session key to client-to-server sealing key magic constant";
constexpr std::string_view SERVER_SEAL =
    "session key to server-to-client sealing key magic constant";

// The magic constants are hashed with their terminating zero.
ByteSpan with_nul(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size() + 1};
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

void wipe(std::span<std::uint8_t> bytes) noexcept {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::expected<std::vector<std::uint8_t>, std::string> utf16le(std::string_view s) {
    std::vector<std::uint8_t> out;
    out.reserve(s.size() * 2);
    const auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return std::unexpected("invalid UTF-8");
        }
        if (i + n > s.size()) return std::unexpected("invalid UTF-8");
        for (std::size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::unexpected("invalid UTF-8");
            cp = (cp << 6) | (cc & 0x3F);
        }
        constexpr std::uint32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::unexpected("invalid UTF-8");
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += n;
    }
    return out;
}

namespace {
std::vector<std::uint8_t> joined(std::initializer_list<ByteSpan> parts) {
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<std::uint8_t> data(total);
    std::size_t at = 0;
    for (const auto& p : parts) {
        if (!p.empty()) std::memcpy(data.data() + at, p.data(), p.size());
        at += p.size();
    }
    return data;
}
}  // namespace

Key16 hmac_md5(ByteSpan key, std::initializer_list<ByteSpan> parts) {
    std::vector<std::uint8_t> data = joined(parts);
    Key16 out{};
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &len);
    wipe(data);
    return out;
}

Key16 md5(std::initializer_list<ByteSpan> parts) {
    std::vector<std::uint8_t> data = joined(parts);
    Key16 out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
    wipe(data);
    return out;
}

Key16 nt_hash(ByteSpan password_utf16) {
    return md4(password_utf16);
}

Key16 ntowf_v2(const Key16& nt, ByteSpan user_utf16, ByteSpan domain_utf16) {
    std::vector<std::uint8_t> upper(user_utf16.begin(), user_utf16.end());
    for (std::size_t i = 0; i + 1 < upper.size(); i += 2) {
        if (upper[i + 1] == 0 && upper[i] >= 'a' && upper[i] <= 'z') upper[i] -= 'a' - 'A';
    }
    return hmac_md5(nt, {upper, domain_utf16});
}

Ntlmv2Responses ntlmv2_responses(const Key16& key, const Challenge8& server,
                                 const Challenge8& client, std::uint64_t time, ByteSpan target_info,
                                 bool zero_lm) {
    // temp: Responserversion 1, HiResponserversion 1, Z(6), time, client challenge, Z(4),
    // the AV pairs, Z(4).
    std::vector<std::uint8_t> temp = {1, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) temp.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
    temp.insert(temp.end(), client.begin(), client.end());
    temp.insert(temp.end(), 4, 0);
    temp.insert(temp.end(), target_info.begin(), target_info.end());
    temp.insert(temp.end(), 4, 0);
    const Key16 proof = hmac_md5(key, {server, temp});
    Ntlmv2Responses r;
    r.nt = joined({proof, temp});
    if (!zero_lm) {
        const Key16 lm = hmac_md5(key, {server, client});
        std::memcpy(r.lm.data(), lm.data(), 16);
        std::memcpy(r.lm.data() + 16, client.data(), 8);
    }
    r.session_base_key = hmac_md5(key, {proof});
    return r;
}

Key16 sign_key(const Key16& exported, bool c2s) {
    return md5({exported, with_nul(c2s ? CLIENT_SIGN : SERVER_SIGN)});
}
Key16 seal_key(const Key16& exported, bool c2s) {
    return md5({exported, with_nul(c2s ? CLIENT_SEAL : SERVER_SEAL)});
}

Rc4::Rc4(ByteSpan key) noexcept {
    for (std::size_t i = 0; i < s_.size(); ++i) s_[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < s_.size(); ++i) {
        j = static_cast<std::uint8_t>(j + s_[i] + key[i % key.size()]);
        std::swap(s_[i], s_[j]);
    }
}
Rc4::~Rc4() {
    wipe(s_);
}

void Rc4::apply(std::span<std::uint8_t> data) noexcept {
    for (auto& b : data) {
        i_ = static_cast<std::uint8_t>(i_ + 1);
        j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        b ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
    }
}

Signature16 SealingDirection::signature(ByteSpan plain) {
    std::uint8_t seq[4];
    put_u32(seq, seq_);
    const Key16 mac = hmac_md5(sign_, {ByteSpan(seq, 4), plain});
    Signature16 sig{};
    put_u32(sig.data(), 1);
    std::memcpy(sig.data() + 4, mac.data(), 8);
    // With key exchange the checksum is encrypted with the same handle, after the message.
    rc4_.apply(std::span(sig.data() + 4, 8));
    put_u32(sig.data() + 12, seq_);
    ++seq_;
    return sig;
}

Signature16 SealingDirection::seal(std::span<std::uint8_t> message) {
    std::vector<std::uint8_t> plain(message.begin(), message.end());
    rc4_.apply(message);
    const auto sig = signature(plain);
    wipe(plain);
    return sig;
}

Signature16 SealingDirection::sign(ByteSpan message) {
    return signature(message);
}

bool SealingDirection::unseal(std::span<std::uint8_t> message, ByteSpan sig) {
    rc4_.apply(message);
    return verify(message, sig);
}

bool SealingDirection::verify(ByteSpan message, ByteSpan sig) {
    if (sig.size() != 16) return false;
    const auto expected = signature(message);
    return CRYPTO_memcmp(expected.data(), sig.data(), 16) == 0;
}

}  // namespace tessel::sspi
