// The CredSSP client over SPNEGO and NTLM.
#include "tessel/sspi/credssp_client.hpp"

#include <cstring>

#include "tessel/sspi/credssp_proof.hpp"
#include "tessel/sspi/kerberos.hpp"
#include "tessel/sspi/spnego.hpp"
#include "tessel/sspi/sspi_status.hpp"
#include "tessel/sspi/ts_request.hpp"

namespace tessel::sspi {

using tessel::async::ClientState;
using tessel::async::ClientStateKind;
using tessel::async::ProviderError;
using tessel::async::StepResult;
using tessel::async::TsRequest;
namespace connector = tessel::connector;

namespace {

// The first version with the hashed public-key proof and the nonce.
constexpr std::uint32_t MIN_VERSION = 2;
// Size of the signature that sealed() puts in front of the encrypted bytes; on_public_key() splits
// the server's field at the same offset, so both must agree.
constexpr std::size_t SIGNATURE_SIZE = 16;

// Builds an error found on this side: the third field stays empty, whereas server_error() uses it
// to pass on a status code the server sent.
ProviderError error(std::uint32_t status, std::string text) {
    return ProviderError{status, std::move(text), std::nullopt};
}

// The status a server's errorCode stands for: an SSPI status as it is, an NT status as the
// logon failure it reports.
ProviderError server_error(std::uint32_t code) {
    // The upper 16 bits select the SSPI range. 0x8009030C masks to 0x80090000 and is reported
    // unchanged; 0xC000006D does not, so it becomes SEC_E_LOGON_DENIED with the original code kept
    // in the third field.
    if ((code & 0xFFFF0000) == 0x80090000) return error(code, "the server refused the logon");
    return ProviderError{SEC_E_LOGON_DENIED, "the server refused the logon", code};
}

// Text that is not valid UTF-8 becomes an empty vector instead of an error, so the constructor
// that calls this has no failure to report.
std::vector<std::uint8_t> to_utf16(std::string_view s) {
    auto u = utf16le(s);
    return u ? std::move(*u) : std::vector<std::uint8_t>{};
}

// Tells a raw NTLM message from a SPNEGO token by its eight-byte signature, terminating zero
// included. A token shorter than that is not compared and goes to the SPNEGO reader.
bool is_bare_ntlm(std::span<const std::uint8_t> token) {
    static constexpr std::uint8_t SIG[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    return token.size() >= 8 && std::memcmp(token.data(), SIG, 8) == 0;
}

// Names what the next call to step() handles: Negotiate has nothing from the server yet, Challenge
// awaits the NTLM challenge, PublicKey awaits the server's key proof. Done covers both a finished
// and a failed exchange.
enum class Phase { Negotiate, Challenge, PublicKey, Done };

class Client;

// Carries one request until resume() hands it to Client::handle(). It holds a plain reference, so
// the client must outlive every step it made.
class Step final : public tessel::async::ProcessingStep {
  public:
    Step(Client& client, TsRequest request) : client_(client), request_(std::move(request)) {}
    StepResult resume(std::optional<std::vector<std::uint8_t>>) override;

  private:
    Client& client_;
    TsRequest request_;
};

class Client final : public tessel::async::CredsspClient {
  public:
    // Splits and converts the credentials once. The UTF-16 copies serve twice: NtlmClient computes
    // its responses from them, and on_public_key() sends them as TSCredentials at the end.
    Client(connector::credssp::ClientState state, Framing framing, NtlmRandom random,
           std::function<std::array<std::uint8_t, 32>()> nonce)
        : state_(std::move(state)), framing_(framing), nonce_fn_(std::move(nonce)) {
        // std::get throws if the identity is of another kind; NegotiateProvider::start() has
        // already turned those away.
        const auto& id = std::get<connector::credssp::PasswordIdentity>(state_.identity);
        std::string user = id.username;
        std::string domain = id.domain.value_or("");
        // "DOMAIN\user" names its domain itself.
        if (const auto slash = user.find('\\'); slash != std::string::npos && domain.empty()) {
            // With no separate domain, "CORP\alice" gives domain "CORP" and user "alice". The
            // domain is taken first because the next line overwrites the text it is cut from.
            domain = user.substr(0, slash);
            user = user.substr(slash + 1);
        }
        user_ = to_utf16(user);
        domain_ = to_utf16(domain);
        auto pw = utf16le(id.password.expose());
        password_ = pw ? std::move(*pw) : std::vector<std::uint8_t>{};
        // Built in the body rather than the initialiser list because the identity needs the split
        // and converted names from above.
        ntlm_.emplace(
            NtlmIdentity{user_, domain_, password_, to_utf16(state_.service_principal_name)},
            std::move(random));
    }
    // Clears this object's own password copy; NtlmClient holds another, which goes with that
    // object.
    ~Client() override { wipe(password_); }

    std::unique_ptr<tessel::async::ProcessingStep> process(TsRequest request) override {
        // Creating the step does no protocol work. The state machine moves when the step is
        // resumed.
        return std::make_unique<Step>(*this, std::move(request));
    }

    // Closing the connection in answer to the AUTHENTICATE message is how some servers
    // (FreeRDP's) refuse a logon: their check of the proof failed.
    std::optional<ProviderError> on_end_of_stream() const override {
        // PublicKey is entered once the AUTHENTICATE message has been built, so this is the one
        // phase in which a closed connection is read as a refused logon. In the others the caller
        // gets no special error.
        if (phase_ != Phase::PublicKey) return std::nullopt;
        return error(SEC_E_LOGON_DENIED, "the server closed the connection after the logon proof");
    }

    // Single entry point for the steps. It guards the finished state and makes an error final,
    // because a failed step may already have advanced the NTLM key streams and sequence numbers,
    // which cannot be rewound.
    std::expected<ClientState, ProviderError> handle(const TsRequest& in) {
        if (phase_ == Phase::Done)
            return std::unexpected(error(SEC_E_INTERNAL_ERROR, "exchange already complete"));
        auto r = step(in);
        if (!r) phase_ = Phase::Done;  // spent
        return r;
    }

  private:
    std::expected<ClientState, ProviderError> step(const TsRequest& in) {
        switch (phase_) {
            // The first step reads nothing from `in`; it only produces the client's opening token.
            case Phase::Negotiate: {
                phase_ = Phase::Challenge;
                TsRequest out;
                out.version = CREDSSP_VERSION;
                auto negotiate = ntlm_->negotiate();
                // The framing chosen by the provider decides just this first token. Later replies
                // follow the form in which the server answered.
                out.nego_token = framing_ == Framing::Spnego ? spnego::neg_token_init(negotiate)
                                                             : std::move(negotiate);
                return ClientState{ClientStateKind::ReplyNeeded, std::move(out)};
            }
            case Phase::Challenge:
                return on_challenge(in);
            case Phase::PublicKey:
                return on_public_key(in);
            case Phase::Done:
                break;
        }
        return std::unexpected(error(SEC_E_INTERNAL_ERROR, "exchange already complete"));
    }

    // Answers the NTLM challenge and, in the same message, sends the sealed public key proof. The
    // order inside matters: authenticate() creates the sealing state, then the optional
    // mechListMIC is signed, then the proof is sealed.
    std::expected<ClientState, ProviderError> on_challenge(const TsRequest& in) {
        // Checked before everything else so that a refusal is reported with the server's own code
        // and not as a missing token.
        if (in.error_code) return std::unexpected(server_error(*in.error_code));
        if (in.version < MIN_VERSION) {
            return std::unexpected(
                error(SEC_E_UNSUPPORTED_FUNCTION,
                      "CredSSP version " + std::to_string(in.version) + " is not supported"));
        }
        // Kept because it selects the form of the proof, both for the one sent below and for the
        // server's answer in on_public_key().
        peer_version_ = in.version;
        if (!in.nego_token)
            return std::unexpected(error(SEC_E_INVALID_TOKEN, "no negoToken from the server"));
        std::vector<std::uint8_t> challenge;
        // Remembered for the reply: a server that answered with bare NTLM gets bare NTLM back,
        // even if the opening token was wrapped in SPNEGO.
        const bool bare = is_bare_ntlm(*in.nego_token);
        if (bare) {
            challenge = *in.nego_token;
        } else {
            auto resp = spnego::read_neg_token_resp(*in.nego_token);
            if (!resp) return std::unexpected(error(SEC_E_INVALID_TOKEN, resp.error()));
            // The state is optional. An absent one does not compare equal to REJECT, so such a
            // reply goes on to the checks below.
            if (resp->state == spnego::REJECT) {
                return std::unexpected(
                    error(SEC_E_LOGON_DENIED, "the server rejected the negotiation"));
            }
            // A reply that names no mechanism is accepted here; the NTLM challenge itself is still
            // required and parsed.
            if (resp->supported_mech && !spnego::is_ntlm_oid(*resp->supported_mech)) {
                return std::unexpected(error(SEC_E_UNSUPPORTED_FUNCTION,
                                             "the server chose a mechanism other than NTLM"));
            }
            if (!resp->response_token) {
                return std::unexpected(
                    error(SEC_E_INVALID_TOKEN, "no NTLM challenge from the server"));
            }
            challenge = std::move(*resp->response_token);
        }
        // Must succeed before outgoing() or incoming() is used: both dereference optionals that
        // are filled by authenticate().
        auto auth = ntlm_->authenticate(challenge);
        if (!auth) return std::unexpected(auth.error());

        TsRequest out;
        out.version = CREDSSP_VERSION;
        if (bare) {
            out.nego_token = std::move(*auth);
        } else {
            // The mechListMIC protects the mechanism list against a downgrade; it takes the
            // first sequence number.
            const auto mic = ntlm_->outgoing().sign(spnego::mech_types());
            out.nego_token = spnego::neg_token_resp(std::span<const std::uint8_t>(*auth),
                                                    std::span<const std::uint8_t>(mic));
            // Tells on_public_key() that a negoToken in the next message is SPNEGO and may carry a
            // mechListMIC to verify.
            spnego_ = true;
        }
        auto key_proof = client_key_proof(peer_version_, state_.server_public_key, nonce_fn_);
        // The server's proof is computed over this same nonce. For a peer too old to use one,
        // nonce_ stays zero and server_proves_key() does not read it.
        if (key_proof.nonce) nonce_ = *key_proof.nonce;
        out.client_nonce = key_proof.nonce;
        std::vector<std::uint8_t> proof = std::move(key_proof.proof);
        // Sealed after the MIC was signed, since both draw on one sequence number and one RC4 key
        // stream. With SPNEGO the proof has number 1, with bare NTLM number 0; swapping the calls
        // would make the server's checks fail.
        out.pub_key_auth = sealed(proof);
        phase_ = Phase::PublicKey;
        return ClientState{ClientStateKind::ReplyNeeded, std::move(out)};
    }

    // Checks the server's half of the exchange and only then releases the credentials. Every check
    // returns early, and handle() turns the failure into Done.
    std::expected<ClientState, ProviderError> on_public_key(const TsRequest& in) {
        if (in.error_code) return std::unexpected(server_error(*in.error_code));
        if (in.nego_token && spnego_) {
            auto resp = spnego::read_neg_token_resp(*in.nego_token);
            if (!resp) return std::unexpected(error(SEC_E_INVALID_TOKEN, resp.error()));
            if (resp->state == spnego::REJECT)
                return std::unexpected(
                    error(SEC_E_LOGON_DENIED, "the server rejected the authentication"));
            // Verified before the key proof is unsealed: incoming() keeps a running sequence
            // number and key stream, so the server's signatures must be consumed in the order they
            // were made.
            if (resp->mech_list_mic &&
                !ntlm_->incoming().verify(spnego::mech_types(), *resp->mech_list_mic)) {
                return std::unexpected(
                    error(SEC_E_MESSAGE_ALTERED, "the server's mechListMIC does not verify"));
            }
        }
        // The size test keeps the iterator arithmetic below within the buffer: 16 bytes of
        // signature must be there before the body can start at offset 16.
        if (!in.pub_key_auth || in.pub_key_auth->size() < SIGNATURE_SIZE) {
            return std::unexpected(
                error(SEC_E_INVALID_TOKEN, "no public key proof from the server"));
        }
        // A copy, because unseal() decrypts in place and the incoming request is const.
        std::vector<std::uint8_t> body(in.pub_key_auth->begin() + SIGNATURE_SIZE,
                                       in.pub_key_auth->end());
        const std::span<const std::uint8_t> sig(in.pub_key_auth->data(), SIGNATURE_SIZE);
        if (!ntlm_->incoming().unseal(body, sig)) {
            return std::unexpected(
                error(SEC_E_MESSAGE_ALTERED, "the server's public key proof does not verify"));
        }
        // A valid signature shows only that the peer holds the session key. This ties the NTLM
        // session to the TLS key the client saw, using the version and nonce of the client's own
        // proof.
        if (!server_proves_key(peer_version_, nonce_, state_.server_public_key, body)) {
            return std::unexpected(
                error(SEC_E_MESSAGE_ALTERED, "the server did not prove the TLS public key"));
        }
        // The password is encoded only after the server has proved the key; moving this up would
        // hand it to a peer not yet verified.
        auto creds = encode_password_credentials(domain_, user_, password_);
        TsRequest out;
        out.version = CREDSSP_VERSION;
        out.auth_info = sealed(creds);
        // sealed() worked on its own copy, so this buffer still holds the password in clear.
        wipe(creds);
        phase_ = Phase::Done;
        return ClientState{ClientStateKind::FinalMessage, std::move(out)};
    }

    // Signature then encrypted bytes, as CredSSP carries a sealed NTLM message.
    std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> plain) {
        // `plain` was passed by value and is encrypted in place, so the caller's buffer is
        // untouched. The result is 16 bytes longer than the input: a 32-byte hash becomes 48
        // bytes.
        const auto sig = ntlm_->outgoing().seal(plain);
        std::vector<std::uint8_t> out(sig.begin(), sig.end());
        out.insert(out.end(), plain.begin(), plain.end());
        return out;
    }

    connector::credssp::ClientState state_;
    Framing framing_;
    // Set once the server has answered in SPNEGO form; stays false in a bare NTLM exchange.
    bool spnego_ = false;
    std::function<std::array<std::uint8_t, 32>()> nonce_fn_;
    std::vector<std::uint8_t> user_, domain_, password_;
    std::optional<NtlmClient> ntlm_;
    Phase phase_ = Phase::Negotiate;
    std::uint32_t peer_version_ = 0;
    // The nonce sent with the client's proof, needed again to check the server's.
    std::array<std::uint8_t, 32> nonce_{};
};

// The argument is ignored: NTLM needs no round trip to a KDC, so each step finishes in a single
// call.
StepResult Step::resume(std::optional<std::vector<std::uint8_t>>) {
    return client_.handle(request_);
}

}  // namespace

// Picks the mechanism once, before the first message is sent. A Kerberos client returned here does
// not turn into an NTLM one if its exchange fails later.
std::expected<tessel::async::Started, connector::ConnectionError> NegotiateProvider::start(
    connector::credssp::ClientState state) {
    if (!std::holds_alternative<connector::credssp::PasswordIdentity>(state.identity)) {
        return std::unexpected(connector::ConnectionError::credssp(
            "CredSSP", connector::CredsspError{
                           error(SEC_E_UNSUPPORTED_FUNCTION, "smart-card logon is not available")
                               .to_string()}));
    }
    tessel::async::Started s;
    // Negotiate: Kerberos when the credentials name a realm whose KDC can be found, else NTLM.
    const auto& id = std::get<connector::credssp::PasswordIdentity>(state.identity);
    if (auto realm = credential_realm(id.username, id.domain)) {
        if (auto kdc = locate_kdc(*realm, state.kerberos)) {
            // `id` refers into `state`, so it must not be read after this move; the realm and KDC
            // were worked out beforehand for that reason.
            s.client =
                make_kerberos_client(std::move(state), std::move(*realm), std::move(*kdc), nonce_);
            s.first.version = CREDSSP_VERSION;
            return s;
        }
    }
    s.client = std::make_unique<Client>(std::move(state), framing_, random_, nonce_);
    // The opening request carries just the version. Both clients ignore its contents in their
    // first phase and use it merely to get started.
    s.first.version = CREDSSP_VERSION;
    return s;
}

std::expected<void, tessel::core::EncodeError> NegotiateProvider::encode(
    const TsRequest& request, tessel::core::WriteBuf& out) const {
    auto bytes = encode_ts_request(request);
    // The result is held back so that the encoded request, which may contain secrets, is wiped
    // whether or not the write succeeded.
    auto r = out.write_slice(bytes);
    wipe(bytes);
    return r;
}

std::vector<std::uint8_t> NegotiateProvider::encode_bytes(const TsRequest& request) const {
    return encode_ts_request(request);
}

std::expected<TsRequest, tessel::stream::IoError> NegotiateProvider::decode(
    tessel::core::Bytes frame) const {
    return decode_ts_request(frame);
}

}  // namespace tessel::sspi
