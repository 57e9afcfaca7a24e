// SPNEGO (RFC 4178) as the provider's Negotiate uses it: NegTokenInit offering NTLM, and
// NegTokenResp both ways, with the mechListMIC.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel::sspi::spnego {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t ACCEPT_COMPLETED = 0;
inline constexpr std::uint32_t ACCEPT_INCOMPLETE = 1;
inline constexpr std::uint32_t REJECT = 2;

// The DER MechTypeList the MIC covers: SEQUENCE { OID NTLMSSP }.
[[nodiscard]] Bytes mech_types();
// InitialContextToken { SPNEGO OID, NegTokenInit { mechTypes, mechToken } }.
[[nodiscard]] Bytes neg_token_init(std::span<const std::uint8_t> mech_token);
// The MechTypeList Kerberos offers: SEQUENCE { OID krb5 }.
[[nodiscard]] Bytes krb5_mech_types();
// NegTokenInit with the given DER MechTypeList.
[[nodiscard]] Bytes neg_token_init(const Bytes& mech_types, std::span<const std::uint8_t> token);
[[nodiscard]] Bytes neg_token_resp(std::optional<std::span<const std::uint8_t>> response_token,
                                   std::optional<std::span<const std::uint8_t>> mech_list_mic);

struct NegTokenResp {
    std::optional<std::uint32_t> state;
    std::optional<Bytes> supported_mech;  // the OID's contents
    std::optional<Bytes> response_token;
    std::optional<Bytes> mech_list_mic;
};
// A server's NegTokenResp ([1] choice); its fields may each be absent. Errors name the
// structure that failed.
[[nodiscard]] std::expected<NegTokenResp, std::string> read_neg_token_resp(
    std::span<const std::uint8_t> token);

[[nodiscard]] bool is_ntlm_oid(std::span<const std::uint8_t> oid_contents);
// krb5 (1.2.840.113554.1.2.2) or Microsoft's variant of its OID (1.2.840.48018.1.2.2).
[[nodiscard]] bool is_krb5_oid(std::span<const std::uint8_t> oid_contents);

}  // namespace tessel::sspi::spnego
