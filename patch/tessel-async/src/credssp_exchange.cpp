// The CredSSP exchange over the framed transport.
#include "tessel/async/credssp_exchange.hpp"

#include <cstdio>

namespace tessel::async {

namespace {

using connector::ConnectionError;

// HYBRID_EX in the selected protocol: an Early User Authorization Result follows.
constexpr std::uint32_t HYBRID_EX = 0x8;
constexpr std::uint32_t EUAR_SUCCESS = 0;
constexpr std::uint32_t EUAR_ACCESS_DENIED = 5;

enum class State { Ongoing, AwaitingEarlyUserAuthResult, Finished };

ConnectionError custom(std::string_view context, stream::IoError e) {
    return ConnectionError::custom(context).with_source(std::move(e));
}

struct WriteWhole {
    [[nodiscard]] std::string to_string() const { return "failed to write whole buffer"; }
};

}  // namespace

boost::asio::awaitable<std::expected<void, ConnectionError>> perform_credssp_step(
    Framed& framed, connector::ConnectionSequence& sequence, core::WriteBuf& buffer,
    stream::KdcNetworkClient& network_client, std::string server_name,
    std::vector<std::uint8_t> server_public_key,
    std::optional<connector::credssp::KerberosConfig> kerberos, SecurityProvider& provider) {
    using Result = std::expected<void, ConnectionError>;
    const std::uint32_t selected =
        sequence.selected_protocol() ? sequence.selected_protocol()->bits : 0;
    const auto& config = sequence.config();
    auto state =
        connector::credssp::start_sequence(config.credentials, config.domain, selected, server_name,
                                           std::move(server_public_key), std::move(kerberos));
    if (!state) co_return std::unexpected(std::move(state).error());
    auto started = provider.start(std::move(*state));
    if (!started) co_return std::unexpected(std::move(started).error());
    auto client = std::move(started->client);
    TsRequest current = std::move(started->first);
    State st = State::Ongoing;

    for (;;) {
        // 2. Run the provider's step, carrying its KDC requests.
        auto step = client->process(std::move(current));
        std::optional<std::vector<std::uint8_t>> reply;
        std::optional<ClientState> outcome;
        for (;;) {
            auto r = step->resume(std::move(reply));
            if (auto* kdc = std::get_if<stream::KdcRequest>(&r)) {
                auto got = co_await network_client.send(std::move(*kdc));
                if (!got) co_return std::unexpected(std::move(got).error());
                reply = std::move(*got);
                continue;
            }
            auto& done = std::get<std::expected<ClientState, ProviderError>>(r);
            if (!done) {
                auto e = ConnectionError::credssp(
                    "CredSSP", connector::CredsspError{done.error().to_string()});
                co_return std::unexpected(std::move(e).with_source(done.error()));
            }
            outcome = std::move(*done);
            break;
        }
        step.reset();

        // 3.-5. Encode into the emptied buffer and send.
        buffer.clear();
        if (!provider.encode(outcome->request, buffer)) {
            co_return std::unexpected(
                ConnectionError::custom("TsRequest").with_source(WriteWhole{}));
        }
        if (outcome->kind == ClientStateKind::ReplyNeeded) {
            st = State::Ongoing;
        } else {
            st = (selected & HYBRID_EX) ? State::AwaitingEarlyUserAuthResult : State::Finished;
        }
        auto w = co_await framed.write_all(buffer.filled());
        if (!w) co_return std::unexpected(custom("write all", std::move(w).error()));
        if (st == State::Finished) break;

        // 7.-8. The next frame.
        const PduHint& hint = st == State::Ongoing
                                  ? static_cast<const PduHint&>(connector::CREDSSP_TS_REQUEST_HINT)
                                  : CREDSSP_EARLY_USER_AUTH_RESULT_HINT;
        auto frame = co_await framed.read_by_hint(hint);
        if (!frame) {
            if (st == State::Ongoing && frame.error().kind() == stream::IoKind::UnexpectedEof) {
                if (auto refused = client->on_end_of_stream()) {
                    auto e = ConnectionError::credssp(
                        "CredSSP", connector::CredsspError{refused->to_string()});
                    co_return std::unexpected(std::move(e).with_source(*refused));
                }
            }
            co_return std::unexpected(custom("read frame by hint", std::move(frame).error()));
        }
        if (st == State::Ongoing) {
            auto decoded = provider.decode(frame->span());
            if (!decoded)
                co_return std::unexpected(custom("TsRequest", std::move(decoded).error()));
            current = std::move(*decoded);
            continue;
        }
        const auto& b = *frame;
        const std::uint32_t result = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                     std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
        if (result == EUAR_SUCCESS) break;
        if (result == EUAR_ACCESS_DENIED) {
            co_return std::unexpected(ConnectionError::access_denied("CredSSP"));
        }
        char text[64];
        std::snprintf(text, sizeof text, "got invalid Early User Authorization Result: %x", result);
        co_return std::unexpected(
            custom("EarlyUserAuthResult", stream::IoError(stream::IoKind::InvalidData, text)));
    }
    sequence.finish_credssp();
    co_return Result{};
}

}  // namespace tessel::async
