// The connection driver over the framed transport.
// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tessel/async/connector.hpp"

#include <chrono>

#include "tessel/async/credssp_exchange.hpp"
#include "tessel/core/log.hpp"

namespace tessel::async {

namespace {

using connector::ConnectionError;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ConnectionError io_failure(std::string_view context, stream::IoError e) {
    return ConnectionError::custom(context).with_source(std::move(e));
}

}  // namespace

Span::Span(std::string_view name) : name_(name), started_ns_(now_ns()) {
    core::log_record(core::LogLevel::Debug, CONNECTOR_TARGET, "span enter",
                     {{"span", std::string(name_)}});
}

Span::~Span() {
    const auto us = (now_ns() - started_ns_) / 1000;
    core::log_record(core::LogLevel::Debug, CONNECTOR_TARGET, "span exit",
                     {{"span", std::string(name_)}, {"elapsed_us", std::to_string(us)}});
}

boost::asio::awaitable<std::expected<void, ConnectionError>> step_connection_sequence(
    Framed& framed, connector::ConnectorSequence& sequence, core::WriteBuf& buffer) {
    // clear() also gives back capacity above 16 KiB, so one large frame does not keep a large
    // buffer alive for the rest of the connection.
    buffer.clear();
    std::expected<connector::WrittenSize, ConnectionError> written =
        connector::WrittenSize::nothing();
    if (const auto* hint = sequence.next_frame_hint()) {
        auto frame = co_await framed.read_by_hint(*hint);
        if (!frame) co_return std::unexpected(io_failure("read frame by hint", frame.error()));
        written = sequence.step(frame->span(), buffer);
    } else {
        written = sequence.step_without_input(buffer);
    }
    if (!written) co_return std::unexpected(std::move(written).error());
    if (!written->is_nothing()) {
        auto sent = co_await framed.write_all(buffer.filled());
        if (!sent) co_return std::unexpected(io_failure("write all", sent.error()));
    }
    co_return std::expected<void, ConnectionError>{};
}

boost::asio::awaitable<std::expected<ShouldUpgrade, ConnectionError>> connect_begin(
    Framed& framed, connector::ConnectionSequence& sequence) {
    Span span("connect_begin");
    core::WriteBuf buffer;
    core::log_record(core::LogLevel::Info, CONNECTOR_TARGET, "Begin connection procedure");
    while (!sequence.should_perform_security_upgrade()) {
        auto step = co_await step_connection_sequence(framed, sequence, buffer);
        if (!step) co_return std::unexpected(std::move(step).error());
    }
    co_return ShouldUpgrade{};
}

Upgraded mark_as_upgraded(ShouldUpgrade, connector::ConnectionSequence& sequence) {
    Span span("mark_as_upgraded");
    sequence.security_upgrade_done();
    return Upgraded{};
}

boost::asio::awaitable<std::expected<connector::ConnectionResult, ConnectionError>>
connect_finalize(Upgraded, Framed& framed, connector::ConnectionSequence sequence,
                 std::string server_name, std::vector<std::uint8_t> server_public_key,
                 stream::KdcNetworkClient& network_client,
                 std::optional<connector::credssp::KerberosConfig> kerberos,
                 SecurityProvider& provider) {
    Span span("connect_finalize");
    core::WriteBuf buffer;
    if (sequence.should_perform_credssp()) {
        Span credssp("perform_credssp_step");
        auto done = co_await perform_credssp_step(
            framed, sequence, buffer, network_client, std::move(server_name),
            std::move(server_public_key), std::move(kerberos), provider);
        if (!done) co_return std::unexpected(std::move(done).error());
    }
    for (;;) {
        auto step = co_await step_connection_sequence(framed, sequence, buffer);
        if (!step) {
            buffer.wipe();
            co_return std::unexpected(std::move(step).error());
        }
        if (sequence.is_connected()) {
            buffer.wipe();
            auto result = sequence.take_result();
            core::log_record(core::LogLevel::Info, CONNECTOR_TARGET, "Connected with success");
            co_return std::move(*result);
        }
    }
}

}  // namespace tessel::async
