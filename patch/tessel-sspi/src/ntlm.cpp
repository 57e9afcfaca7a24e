// NTLM messages and the client's three steps.
#include "tessel/sspi/ntlm.hpp"

#include <chrono>
#include <cstring>

#include "tessel/pdu/license/license_crypto.hpp"
#include "tessel/sspi/sspi_status.hpp"

namespace tessel::sspi {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t CLIENT_FLAGS =
    NTLMSSP_NEGOTIATE_56 | NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_128 |
    NTLMSSP_NEGOTIATE_VERSION | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
    NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_SEAL |
    NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_UNICODE;
// Version: Windows 10.0 build 19041, NTLM revision 15.
constexpr std::uint8_t VERSION[8] = {10, 0, 0x61, 0x4A, 0, 0, 0, 0x0F};
// The fixed part of a CHALLENGE_MESSAGE up to its TargetInfoFields.
constexpr std::size_t CHALLENGE_FIXED = 48;
// NEGOTIATE: signature, type, flags, two empty fields, version.
constexpr std::size_t NEGOTIATE_SIZE = 40;
// AUTHENTICATE up to its payload: ..., flags, version, MIC.
constexpr std::size_t AUTHENTICATE_FIXED = 88;
constexpr std::size_t MIC_OFFSET = 72;

constexpr std::uint16_t MSV_AV_EOL = 0;
constexpr std::uint16_t MSV_AV_FLAGS = 6;
constexpr std::uint16_t MSV_AV_TIMESTAMP = 7;
constexpr std::uint16_t MSV_AV_TARGET_NAME = 9;
// MsvAvFlags bit: the AUTHENTICATE_MESSAGE carries a MIC.
constexpr std::uint32_t AV_FLAG_MIC = 0x2;

// Seconds from 1601 to 1970, for FILETIME.
constexpr std::uint64_t FILETIME_UNIX_EPOCH = 11644473600ULL;

std::uint16_t u16(ByteSpan b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(ByteSpan b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

ProviderError invalid(std::string text) {
    return ProviderError{SEC_E_INVALID_TOKEN, std::move(text), std::nullopt};
}

// A (length, max length, offset) field's bytes; none when they leave the message.
std::optional<ByteSpan> field(ByteSpan m, std::size_t at) {
    const std::size_t len = u16(m, at);
    const std::size_t off = u32(m, at + 4);
    if (off > m.size() || len > m.size() - off) return std::nullopt;
    return m.subspan(off, len);
}

struct AvPair {
    std::uint16_t id;
    ByteSpan value;
};

std::expected<std::vector<AvPair>, ProviderError> av_pairs(ByteSpan info) {
    std::vector<AvPair> out;
    std::size_t at = 0;
    for (;;) {
        if (info.size() - at < 4) return std::unexpected(invalid("target info: AV pair header"));
        const std::uint16_t id = u16(info, at);
        const std::size_t len = u16(info, at + 2);
        at += 4;
        if (len > info.size() - at) return std::unexpected(invalid("target info: AV pair value"));
        if (id == MSV_AV_EOL) return out;
        out.push_back({id, info.subspan(at, len)});
        at += len;
    }
}

}  // namespace

std::expected<ChallengeMessage, ProviderError> read_challenge(ByteSpan m) {
    if (m.size() < CHALLENGE_FIXED) {
        return std::unexpected(invalid("CHALLENGE_MESSAGE: " + std::to_string(m.size()) +
                                       " bytes, at least 48 expected"));
    }
    if (std::memcmp(m.data(), SIGNATURE, 8) != 0) {
        return std::unexpected(invalid("CHALLENGE_MESSAGE: bad signature"));
    }
    if (u32(m, 8) != 2) return std::unexpected(invalid("CHALLENGE_MESSAGE: message type is not 2"));
    ChallengeMessage c;
    const auto name = field(m, 12);
    if (!name) return std::unexpected(invalid("CHALLENGE_MESSAGE: TargetName outside the message"));
    c.target_name.assign(name->begin(), name->end());
    c.flags = u32(m, 20);
    std::memcpy(c.server_challenge.data(), m.data() + 24, 8);
    const auto info = field(m, 40);
    if (!info) return std::unexpected(invalid("CHALLENGE_MESSAGE: TargetInfo outside the message"));
    c.target_info.assign(info->begin(), info->end());
    if (!c.target_info.empty()) {
        auto pairs = av_pairs(c.target_info);
        if (!pairs) return std::unexpected(pairs.error());
        for (const auto& p : *pairs) {
            if (p.id == MSV_AV_TIMESTAMP && p.value.size() == 8) {
                std::uint64_t t = 0;
                for (int i = 7; i >= 0; --i) t = (t << 8) | p.value[static_cast<std::size_t>(i)];
                c.timestamp = t;
            }
        }
    }
    return c;
}

NtlmRandom system_random() {
    return {
        [] {
            Challenge8 c{};
            random_bytes(c);
            return c;
        },
        [] {
            Key16 k{};
            random_bytes(k);
            return k;
        },
        [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ticks =
                std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
            return static_cast<std::uint64_t>(ticks) + FILETIME_UNIX_EPOCH * 10'000'000ULL;
        },
    };
}

NtlmClient::NtlmClient(NtlmIdentity identity, NtlmRandom random)
    : id_(std::move(identity)), random_(std::move(random)) {}

NtlmClient::~NtlmClient() {
    wipe(id_.password);
    wipe(exported_);
}

std::vector<std::uint8_t> NtlmClient::negotiate() {
    std::vector<std::uint8_t> m(SIGNATURE, SIGNATURE + 8);
    put32(m, 1);
    put32(m, CLIENT_FLAGS);
    m.insert(m.end(), 16, 0);  // no domain, no workstation
    m.insert(m.end(), VERSION, VERSION + 8);
    static_assert(sizeof SIGNATURE + 4 + 4 + 16 + sizeof VERSION == NEGOTIATE_SIZE);
    negotiate_ = m;
    return m;
}

std::expected<std::vector<std::uint8_t>, ProviderError> NtlmClient::authenticate(ByteSpan raw) {
    auto c = read_challenge(raw);
    if (!c) return std::unexpected(c.error());
    if (!(c->flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY)) {
        return std::unexpected(ProviderError{
            SEC_E_UNSUPPORTED_FUNCTION, "server does not offer extended session security", {}});
    }
    const std::uint32_t flags = CLIENT_FLAGS & (c->flags | NTLMSSP_NEGOTIATE_VERSION);

    // The target info we answer with: the server's pairs, MsvAvFlags with the MIC bit,
    // our target name, and the end marker.
    std::vector<std::uint8_t> info;
    std::uint32_t av_flags = AV_FLAG_MIC;
    if (!c->target_info.empty()) {
        auto pairs = av_pairs(c->target_info);
        if (!pairs) return std::unexpected(pairs.error());
        for (const auto& p : *pairs) {
            if (p.id == MSV_AV_FLAGS && p.value.size() == 4) {
                av_flags |= u32(p.value, 0);
                continue;
            }
            if (p.id == MSV_AV_TARGET_NAME) continue;
            put16(info, p.id);
            put16(info, static_cast<std::uint16_t>(p.value.size()));
            info.insert(info.end(), p.value.begin(), p.value.end());
        }
    }
    put16(info, MSV_AV_FLAGS);
    put16(info, 4);
    put32(info, av_flags);
    if (!id_.spn.empty()) {
        put16(info, MSV_AV_TARGET_NAME);
        put16(info, static_cast<std::uint16_t>(id_.spn.size()));
        info.insert(info.end(), id_.spn.begin(), id_.spn.end());
    }
    put32(info, 0);  // MsvAvEOL

    Key16 nt = nt_hash(id_.password);
    const Key16 key = ntowf_v2(nt, id_.user, id_.domain);
    wipe(nt);
    const std::uint64_t time = c->timestamp ? *c->timestamp : random_.now();
    const auto r = ntlmv2_responses(key, c->server_challenge, random_.client_challenge(), time,
                                    info, c->timestamp.has_value());
    // NTLMv2: the key exchange key is the session base key.
    const Key16 kxkey = r.session_base_key;
    std::vector<std::uint8_t> encrypted_key;
    if (flags & NTLMSSP_NEGOTIATE_KEY_EXCH) {
        exported_ = random_.session_key();
        encrypted_key = tessel::pdu::license::rc4(kxkey, exported_);
    } else {
        exported_ = kxkey;
    }

    // Payload: domain, user, workstation (none), LM, NT, encrypted key.
    std::vector<std::uint8_t> m(SIGNATURE, SIGNATURE + 8);
    put32(m, 3);
    std::vector<std::uint8_t> payload;
    std::uint32_t offset = AUTHENTICATE_FIXED;
    std::vector<std::uint8_t> fields;
    const auto add = [&](ByteSpan v) {
        put16(fields, static_cast<std::uint16_t>(v.size()));
        put16(fields, static_cast<std::uint16_t>(v.size()));
        put32(fields, offset + static_cast<std::uint32_t>(payload.size()));
        payload.insert(payload.end(), v.begin(), v.end());
    };
    // Field order in the header: Lm, Nt, Domain, User, Workstation, EncryptedRandomSessionKey.
    std::vector<std::uint8_t> lm_field, nt_field, dom_field, user_field, ws_field, key_field;
    const auto add_to = [&](std::vector<std::uint8_t>& slot, ByteSpan v) {
        fields.clear();
        add(v);
        slot = fields;
    };
    add_to(dom_field, id_.domain);
    add_to(user_field, id_.user);
    add_to(ws_field, {});
    add_to(lm_field, r.lm);
    add_to(nt_field, r.nt);
    add_to(key_field, encrypted_key);
    for (const auto* f : {&lm_field, &nt_field, &dom_field, &user_field, &ws_field, &key_field}) {
        m.insert(m.end(), f->begin(), f->end());
    }
    put32(m, flags);
    m.insert(m.end(), VERSION, VERSION + 8);
    m.insert(m.end(), 16, 0);  // MIC, filled below
    m.insert(m.end(), payload.begin(), payload.end());
    const Key16 mic = hmac_md5(exported_, {negotiate_, raw, m});
    std::memcpy(m.data() + MIC_OFFSET, mic.data(), mic.size());

    out_.emplace(exported_, true);
    in_.emplace(exported_, false);
    return m;
}

}  // namespace tessel::sspi
