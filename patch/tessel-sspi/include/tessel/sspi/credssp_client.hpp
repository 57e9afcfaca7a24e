// The provider behind the network-level authentication exchange: a CredSSP client (MS-CSSP,
// TSRequest versions 2 to 6) over SPNEGO with Kerberos or NTLMv2, standing in for the Windows
// CredSSP package. Negotiate takes Kerberos (kerberos.hpp) when the credentials name a realm
// whose KDC is found, else NTLM; the NTLM exchange:
//
//   client                                              server
//   TSRequest{negoTokens: NegTokenInit(NEGOTIATE)}  ---->
//                                   <----  TSRequest{negoTokens: NegTokenResp(CHALLENGE)}
//   TSRequest{negoTokens: NegTokenResp(AUTHENTICATE, mechListMIC),
//             pubKeyAuth, clientNonce (v5+)}        ---->
//                                   <----  TSRequest{pubKeyAuth [, NegTokenResp(mechListMIC)]}
//   TSRequest{authInfo: sealed TSCredentials}       ---->   (final)
//
// The public key proof: from version 5 the sealed SHA-256 of the client binding text, the
// 32-byte nonce and the server's key, answered with the server binding text; before it the
// sealed key, answered with its first byte plus one. A server TSRequest with errorCode fails
// the step with that status. Smart cards are refused: `rdp_start` cannot carry one.
#pragma once

#include <memory>

#include "tessel/async/credssp_provider.hpp"
#include "tessel/sspi/ntlm.hpp"

namespace tessel::sspi {

inline constexpr std::uint32_t CREDSSP_VERSION = 6;

// How NTLM tokens travel in negoTokens. Negotiate acceptors take bare NTLMSSP tokens as well
// as SPNEGO; FreeRDP 2's acceptor takes bare ones only, so they are the default for NTLM. A
// server's reply is read in either form.
enum class Framing { BareNtlm, Spnego };

class NegotiateProvider final : public tessel::async::SecurityProvider {
  public:
    explicit NegotiateProvider(Framing framing = Framing::BareNtlm)
        : framing_(framing), random_(system_random()) {}
    // Fixed randomness, for tests.
    NegotiateProvider(Framing framing, NtlmRandom random,
                      std::function<std::array<std::uint8_t, 32>()> nonce = {})
        : framing_(framing), random_(std::move(random)), nonce_(std::move(nonce)) {}

    [[nodiscard]] std::expected<tessel::async::Started, tessel::connector::ConnectionError> start(
        tessel::connector::credssp::ClientState state) override;
    [[nodiscard]] std::expected<void, tessel::core::EncodeError> encode(
        const tessel::async::TsRequest& request, tessel::core::WriteBuf& out) const override;
    [[nodiscard]] std::expected<tessel::async::TsRequest, tessel::stream::IoError> decode(
        tessel::core::Bytes frame) const override;
    // The DER of `request` as a value.
    [[nodiscard]] std::vector<std::uint8_t> encode_bytes(
        const tessel::async::TsRequest& request) const;

  private:
    Framing framing_;
    NtlmRandom random_;
    std::function<std::array<std::uint8_t, 32>()> nonce_;
};

}  // namespace tessel::sspi
