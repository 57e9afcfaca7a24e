// The security provider as the network-level authentication exchange sees it: start a client
// sequence, process one server TSRequest as a step that may suspend with a KDC request, and
// encode / decode TSRequest messages. The provider itself (CredSSP, SPNEGO, NTLM, Kerberos)
// is the platform's; this header is all the exchange knows of it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/connector/credssp.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/stream/io_error.hpp"
#include "tessel/stream/kdc_request.hpp"

namespace tessel::async {

// The fields of a TSRequest (MS-CSSP 2.2.1). negoTokens holds at most one token here.
struct TsRequest {
    std::uint32_t version = 6;
    std::optional<std::vector<std::uint8_t>> nego_token;
    std::optional<std::vector<std::uint8_t>> auth_info;
    std::optional<std::vector<std::uint8_t>> pub_key_auth;
    std::optional<std::uint32_t> error_code;
    std::optional<std::array<std::uint8_t, 32>> client_nonce;
    bool operator==(const TsRequest&) const = default;
};

// A failure of the provider: an SSPI status, a description and, where the server reported
// one, its NT status. Never carries a secret.
struct ProviderError {
    std::uint32_t status = 0;
    std::string description;
    std::optional<std::uint32_t> nt_status;
    // "SEC_E_LOGON_DENIED: description", then " (STATUS_LOGON_FAILURE)" when an NT status is
    // known.
    [[nodiscard]] std::string to_string() const;
};

// "SEC_E_LOGON_DENIED", ...; "0x%08X" for a status without a name.
[[nodiscard]] std::string status_name(std::uint32_t status);
// "STATUS_LOGON_FAILURE", ...; "0x%08X" for others.
[[nodiscard]] std::string nt_status_name(std::uint32_t status);

enum class ClientStateKind { ReplyNeeded, FinalMessage };

struct ClientState {
    ClientStateKind kind = ClientStateKind::ReplyNeeded;
    TsRequest request;
};

// The step's next move: a KDC request to carry (then resume with its reply), or its end.
using StepResult = std::variant<stream::KdcRequest, std::expected<ClientState, ProviderError>>;

// One server TSRequest being processed. resume() is first called without a reply; after a
// KdcRequest it is called again with the reply bytes.
class ProcessingStep {
  public:
    virtual ~ProcessingStep() = default;
    [[nodiscard]] virtual StepResult resume(std::optional<std::vector<std::uint8_t>> kdc_reply) = 0;
};

class CredsspClient {
  public:
    virtual ~CredsspClient() = default;
    [[nodiscard]] virtual std::unique_ptr<ProcessingStep> process(TsRequest request) = 0;
    // The server ended the stream where the client waited for its next TSRequest. A server
    // may refuse a logon by closing instead of sending errorCode; the client names what the
    // end means at its point of the exchange, or answers none (a plain transport failure).
    [[nodiscard]] virtual std::optional<ProviderError> on_end_of_stream() const {
        return std::nullopt;
    }
};

struct Started {
    std::unique_ptr<CredsspClient> client;
    TsRequest first;  // the TSRequest the first step processes
};

class SecurityProvider {
  public:
    virtual ~SecurityProvider() = default;
    [[nodiscard]] virtual std::expected<Started, connector::ConnectionError> start(
        connector::credssp::ClientState state) = 0;
    // DER into `out` after what it holds.
    [[nodiscard]] virtual std::expected<void, core::EncodeError> encode(
        const TsRequest& request, core::WriteBuf& out) const = 0;
    // One whole frame (cut with CredsspTsRequestHint); failures carry the decoder's texts.
    [[nodiscard]] virtual std::expected<TsRequest, stream::IoError> decode(
        core::Bytes frame) const = 0;
};

}  // namespace tessel::async
