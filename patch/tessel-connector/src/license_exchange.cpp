// Licensing exchange state machine (see the header for the exchange).
#include "tessel/connector/license_exchange.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include "tessel/connector/log.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/license/client_pdus.hpp"
#include "tessel/pdu/license/license_pdu.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::connector {

namespace lic = pdu::license;
using State = LicenseExchangeStateKind;

LicenseExchangeSequence::LicenseExchangeSequence(std::uint16_t io_channel_id, std::string username,
                                                 std::optional<std::string> domain,
                                                 std::array<std::uint32_t, 4> hardware_id,
                                                 std::shared_ptr<LicenseCache> license_cache)
    : io_channel_id_(io_channel_id),
      username_(std::move(username)),
      domain_(std::move(domain)),
      hardware_id_(hardware_id),
      license_cache_(license_cache ? std::move(license_cache)
                                   : std::make_shared<NoopLicenseCache>()) {}

std::string license_machine_name(const std::array<std::uint32_t, 4>& id) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%X-%X-%X-%X", id[0], id[1], id[2], id[3]);
    return buf;
}

std::string_view LicenseExchangeSequence::state_name() const noexcept {
    switch (state_) {
        case State::Consumed:
            return "Consumed";
        case State::NewLicenseRequest:
            return "NewLicenseRequest";
        case State::PlatformChallenge:
            return "PlatformChallenge";
        case State::UpgradeLicense:
            return "UpgradeLicense";
        case State::LicenseExchanged:
            return "LicenseExchanged";
    }
    return "?";
}

const PduSizeHint* LicenseExchangeSequence::next_frame_hint() const noexcept {
    switch (state_) {
        case State::NewLicenseRequest:
        case State::PlatformChallenge:
        case State::UpgradeLicense:
            return &X224_HINT;
        default:
            return nullptr;
    }
}

namespace {

// The PDU sent as the user data of an MCS Send Data Request, with the initiator and channel
// of the indication it answers (xrdp's licensing indications carry the client's user
// channel as initiator, so both readings of the initiator agree there).
template <class Pdu>
std::expected<WrittenSize, ConnectionError> encode_client_pdu(const Pdu& pdu,
                                                              std::uint16_t initiator,
                                                              std::uint16_t channel,
                                                              core::WriteBuf& out) {
    auto bytes = core::encode_vec(pdu);
    if (!bytes) return std::unexpected(ConnectionError::from(std::move(bytes).error()));
    auto n = pdu::rdp::encode_send_data_request(initiator, channel, *bytes, out);
    if (!n) return std::unexpected(ConnectionError::from(std::move(n).error()));
    if (*n == 0)
        return std::unexpected(ConnectionError::general("invalid written length (can't be zero)"));
    return WrittenSize::of(*n);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

ConnectionError custom(std::string_view context, lic::LicensePduError e) {
    return ConnectionError::custom(context).with_source(std::move(e));
}

}  // namespace

std::expected<WrittenSize, ConnectionError> LicenseExchangeSequence::on_license_request(
    const IndicationData& ind, const lic::ServerLicenseRequest& req, core::WriteBuf& output) {
    lic::Random client_random{};
    lic::PremasterSecret premaster{};
    if (RAND_bytes(client_random.data(), static_cast<int>(client_random.size())) != 1 ||
        RAND_bytes(premaster.data(), static_cast<int>(premaster.size())) != 1) {
        return std::unexpected(
            custom("ClientNewLicenseRequest",
                   lic::LicensePduError{lic::LicensePduErrorKind::RandomNumberGenerationError}));
    }
    struct Wipe {
        lic::PremasterSecret& p;
        ~Wipe() { lic::secure_wipe(p); }
    } wipe{premaster};

    std::optional<std::vector<std::uint8_t>> stored;
    for (const auto& scope : req.scope_list) {
        const lic::LicenseInformation key{req.product_info.version,
                                          scope,
                                          req.product_info.company_name,
                                          req.product_info.product_id,
                                          {}};
        auto found = license_cache_->lookup(key);
        if (!found) return std::unexpected(std::move(found).error());
        if (*found) {
            stored = std::move(*found);
            break;
        }
    }

    if (stored) {
        auto built = lic::ClientLicenseInfo::from_server_license_request(
            req, client_random, premaster, hardware_id_, std::move(*stored));
        if (!built)
            return std::unexpected(custom("ClientNewLicenseRequest", std::move(built).error()));
        return send_first_reply(built->first, std::move(built->second), ind, output);
    }

    auto built = lic::ClientNewLicenseRequest::from_server_license_request(
        req, client_random, premaster, username_, license_machine_name(hardware_id_));
    if (!built) {
        if (built.error().kind() == lic::LicensePduErrorKind::InvalidX509Certificate) {
            log_record(
                LogLevel::Error, log_target::LICENSE_EXCHANGE,
                "Unsupported or invalid X509 certificate received during license exchange step",
                {{"error", built.error().to_string()},
                 {"cert_der", hex(built.error().cert_der())}});
        }
        return std::unexpected(custom("ClientNewLicenseRequest", std::move(built).error()));
    }
    return send_first_reply(built->first, std::move(built->second), ind, output);
}

template <class Pdu>
std::expected<WrittenSize, ConnectionError> LicenseExchangeSequence::send_first_reply(
    const Pdu& pdu, pdu::license::LicenseEncryptionData keys, const IndicationData& ind,
    core::WriteBuf& output) {
    auto n = encode_client_pdu(pdu, ind.initiator_id, ind.channel_id, output);
    if (!n) return n;
    encryption_data_ = std::move(keys);
    state_ = State::PlatformChallenge;
    return n;
}

std::expected<WrittenSize, ConnectionError> LicenseExchangeSequence::step(core::Bytes input,
                                                                          core::WriteBuf& output) {
    const State state = std::exchange(state_, State::Consumed);
    std::string_view decode_ctx;
    switch (state) {
        case State::Consumed:
            return std::unexpected(ConnectionError::general(
                "license exchange sequence state is consumed (this is a bug)"));
        case State::LicenseExchanged:
            return std::unexpected(ConnectionError::general("license already exchanged"));
        case State::NewLicenseRequest:
            decode_ctx = "decode during LicenseExchangeState::NewLicenseRequest";
            break;
        case State::PlatformChallenge:
            decode_ctx = "decode during LicenseExchangeState::PlatformChallenge";
            break;
        case State::UpgradeLicense:
            decode_ctx = "decode during SERVER_NEW_LICENSE/LicenseExchangeState::UpgradeLicense";
            break;
    }

    auto ind = decode_send_data_indication(input);
    if (!ind) return std::unexpected(std::move(ind).error());
    core::ReadCursor cur{ind->user_data};
    auto pdu = lic::LicensePdu::decode(cur);
    if (!pdu) return std::unexpected(ConnectionError::decode(decode_ctx, std::move(pdu).error()));

    // A status message ends the exchange in every waiting state; another code fails it.
    if (const auto* err = pdu->get_if<lic::LicensingErrorMessage>()) {
        if (err->error_code != lic::LicenseErrorCode::StatusValidClient) {
            return std::unexpected(custom("LicensingErrorMessage",
                                          lic::LicensePduError::with_message(
                                              lic::LicensePduErrorKind::UnexpectedError, *err)));
        }
        log_record(LogLevel::Info, log_target::LICENSE_EXCHANGE,
                   state == State::NewLicenseRequest ? "Server did not initiate license exchange"
                                                     : "Client licensing completed");
        encryption_data_.reset();
        state_ = State::LicenseExchanged;
        return WrittenSize::nothing();
    }

    switch (state) {
        case State::NewLicenseRequest: {
            const auto* req = pdu->get_if<lic::ServerLicenseRequest>();
            if (!req) {
                return std::unexpected(ConnectionError::general(
                    "unexpected PDU received during LicenseExchangeState::NewLicenseRequest"));
            }
            return on_license_request(*ind, *req, output);
        }
        case State::PlatformChallenge: {
            const auto* challenge = pdu->get_if<lic::ServerPlatformChallenge>();
            if (!challenge) {
                return std::unexpected(ConnectionError::general(
                    "unexpected PDU received during LicenseExchangeState::PlatformChallenge"));
            }
            auto resp = lic::ClientPlatformChallengeResponse::from_server_platform_challenge(
                *challenge, hardware_id_, *encryption_data_);
            if (!resp) {
                return std::unexpected(
                    custom("ClientPlatformChallengeResponse", std::move(resp).error()));
            }
            auto n = encode_client_pdu(*resp, ind->initiator_id, ind->channel_id, output);
            if (!n) return n;
            state_ = State::UpgradeLicense;
            return n;
        }
        case State::UpgradeLicense: {
            const auto* upgrade = pdu->get_if<lic::ServerUpgradeLicense>();
            if (!upgrade) {
                return std::unexpected(ConnectionError::general(
                    "unexpected PDU received during LicenseExchangeState::UpgradeLicense"));
            }
            auto plain = upgrade->verify_mac(*encryption_data_);
            if (!plain)
                return std::unexpected(custom("license verification", std::move(plain).error()));
            core::ReadCursor lc{*plain};
            auto info = lic::LicenseInformation::decode(lc);
            lic::secure_wipe(*plain);
            if (!info) return std::unexpected(ConnectionError::from(std::move(info).error()));
            auto stored = license_cache_->store(std::move(*info));
            if (!stored) return std::unexpected(std::move(stored).error());
            encryption_data_.reset();
            state_ = State::LicenseExchanged;
            return WrittenSize::nothing();
        }
        default:
            break;
    }
    return std::unexpected(ConnectionError::general("invalid state (this is a bug)"));
}

}  // namespace tessel::connector
