// Kerberos for the provider's Negotiate, with MIT krb5: the ticket-granting ticket and the
// service ticket for TERMSRV/<host> are fetched with krb5's step functions, whose requests
// travel as KdcRequests through the exchange's KDC client (krb5 itself sends nothing), then
// the krb5 GSS mechanism runs on the imported tickets inside SPNEGO.
//
//   step 1: AS-REQ ... (KdcRequests) -> TGS-REQ ... (KdcRequests)
//           -> TSRequest{NegTokenInit([krb5], AP-REQ)}
//   step 2: NegTokenResp(AP-REP [, mechListMIC]) -> TSRequest{[mechListMIC,] pubKeyAuth, nonce}
//   step 3: pubKeyAuth -> TSRequest{authInfo} (final)
//
// Sealed CredSSP fields are gss_wrap_iov's header followed by the data (the trailer rotated
// into the header), the layout of SSPI's EncryptMessage. Proven against MIT's acceptor only.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/async/credssp_provider.hpp"
#include "tessel/connector/credssp.hpp"
#include "tessel/stream/kdc_request.hpp"

namespace tessel::sspi {

// Where a realm's KDC is reached. `udp_first`: a krb5.conf entry without a transport prefix:
// small requests go over UDP, large ones (and a retry after KRB_ERR_RESPONSE_TOO_BIG) over TCP.
struct KdcTarget {
    tessel::stream::KdcProtocol protocol = tessel::stream::KdcProtocol::Tcp;
    std::string url;  // "tcp://host:port"
    bool udp_first = false;
    bool operator==(const KdcTarget&) const = default;
};

// The realm the user's credentials name: "user@REALM", "DOMAIN\user", else the configured
// domain, upper-cased. None means NTLM (the machine's default realm is not taken: a user who
// names no domain is not a domain user here).
[[nodiscard]] std::optional<std::string> credential_realm(const std::string& username,
                                                          const std::optional<std::string>& domain);

// The KDC of `realm`: the configured URL ("tcp://", "udp://", or host[:port] for TCP), else
// the first `kdc` of the realm in krb5.conf (KRB5_CONFIG honoured; "tcp/", "udp/" prefixes),
// else DNS SRV (_kerberos._tcp, then _udp) unless dns_lookup_kdc is false or the realm is a
// single label. None: no KDC. The DNS lookup blocks its caller (a try of 2 s per server).
[[nodiscard]] std::optional<KdcTarget> locate_kdc(
    const std::string& realm, const std::optional<tessel::connector::credssp::KerberosConfig>& cfg);

// The SSPI status (and NT status) a krb5 or GSS-krb5 error code stands for.
[[nodiscard]] tessel::async::ProviderError kerberos_error(long code, std::string description);

// The Kerberos CredSSP client for a password identity in `realm`, its KDC at `kdc`.
[[nodiscard]] std::unique_ptr<tessel::async::CredsspClient> make_kerberos_client(
    tessel::connector::credssp::ClientState state, std::string realm, KdcTarget kdc,
    std::function<std::array<std::uint8_t, 32>()> nonce);

// A KDC-PROXY-MESSAGE (MS-KKDCP) carrying the length-framed `record` for `realm`, and the
// KDC reply out of a proxy's answer (its framing checked and removed).
[[nodiscard]] std::vector<std::uint8_t> kdc_proxy_message(std::span<const std::uint8_t> record,
                                                          const std::string& realm);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> kdc_proxy_reply(
    std::span<const std::uint8_t> body);

}  // namespace tessel::sspi
