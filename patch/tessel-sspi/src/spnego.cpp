// SPNEGO tokens.
#include "tessel/sspi/spnego.hpp"

#include <algorithm>

#include "tessel/sspi/der.hpp"

namespace tessel::sspi::spnego {

namespace {
// 1.3.6.1.5.5.2 and 1.3.6.1.4.1.311.2.2.10.
constexpr std::uint8_t SPNEGO_OID[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::uint8_t NTLM_OID[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
constexpr std::uint8_t KRB5_OID[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
constexpr std::uint8_t MS_KRB5_OID[] = {0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};

std::string fault(std::string_view where, const std::string& why) {
    return "SPNEGO " + std::string(where) + ": " + why;
}
}  // namespace

bool is_ntlm_oid(std::span<const std::uint8_t> oid) {
    return std::ranges::equal(oid, NTLM_OID);
}

bool is_krb5_oid(std::span<const std::uint8_t> oid) {
    return std::ranges::equal(oid, KRB5_OID) || std::ranges::equal(oid, MS_KRB5_OID);
}

Bytes mech_types() {
    return der::tlv(0x30, der::tlv(0x06, NTLM_OID));
}

Bytes krb5_mech_types() {
    return der::tlv(0x30, der::tlv(0x06, KRB5_OID));
}

Bytes neg_token_init(const Bytes& types, std::span<const std::uint8_t> token) {
    const auto init =
        der::tlv(0x30, der::concat({der::tlv(0xA0, types), der::tlv(0xA2, der::octets(token))}));
    return der::tlv(0x60, der::concat({der::tlv(0x06, SPNEGO_OID), der::tlv(0xA0, init)}));
}

Bytes neg_token_init(std::span<const std::uint8_t> token) {
    return neg_token_init(mech_types(), token);
}

Bytes neg_token_resp(std::optional<std::span<const std::uint8_t>> token,
                     std::optional<std::span<const std::uint8_t>> mic) {
    Bytes fields;
    if (token) {
        const auto t = der::tlv(0xA2, der::octets(*token));
        fields.insert(fields.end(), t.begin(), t.end());
    }
    if (mic) {
        const auto m = der::tlv(0xA3, der::octets(*mic));
        fields.insert(fields.end(), m.begin(), m.end());
    }
    return der::tlv(0xA1, der::tlv(0x30, fields));
}

std::expected<NegTokenResp, std::string> read_neg_token_resp(std::span<const std::uint8_t> token) {
    der::Reader outer(token);
    auto choice = outer.read(0xA1, der::BAD_CONTEXT);
    if (!choice) return std::unexpected(fault("NegTokenResp", choice.error()));
    der::Reader cr(*choice);
    auto seq = cr.read(0x30, der::BAD_SEQUENCE);
    if (!seq) return std::unexpected(fault("NegTokenResp", seq.error()));
    der::Reader r(*seq);
    NegTokenResp out;
    if (r.peek() == 0xA0) {
        auto f = r.read(0xA0, der::BAD_CONTEXT);
        if (!f) return std::unexpected(fault("negState", f.error()));
        der::Reader fr(*f);
        auto e = fr.read(0x0A, der::BAD_UNIVERSAL);
        if (!e) return std::unexpected(fault("negState", e.error()));
        if (e->size() != 1) return std::unexpected(fault("negState", "invalid length"));
        out.state = (*e)[0];
    }
    if (r.peek() == 0xA1) {
        auto f = r.read(0xA1, der::BAD_CONTEXT);
        if (!f) return std::unexpected(fault("supportedMech", f.error()));
        der::Reader fr(*f);
        auto oid = fr.read(0x06, der::BAD_UNIVERSAL);
        if (!oid) return std::unexpected(fault("supportedMech", oid.error()));
        out.supported_mech = Bytes(oid->begin(), oid->end());
    }
    struct Field {
        std::uint8_t tag;
        std::optional<Bytes>* slot;
        std::string_view name;
    };
    for (const Field& field : {Field{0xA2, &out.response_token, "responseToken"},
                               Field{0xA3, &out.mech_list_mic, "mechListMIC"}}) {
        if (r.peek() != field.tag) continue;
        auto f = r.read(field.tag, der::BAD_CONTEXT);
        if (!f) return std::unexpected(fault(field.name, f.error()));
        der::Reader fr(*f);
        auto bytes = der::read_octets(fr);
        if (!bytes) return std::unexpected(fault(field.name, bytes.error()));
        *field.slot = std::move(*bytes);
    }
    return out;
}

}  // namespace tessel::sspi::spnego
