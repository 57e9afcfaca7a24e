// The connection driver: feeds the connection sequence (which does no I/O) over the framed
// transport. Connection set-up calls, in this order:
//
//   connect_begin      X.224 request/confirm until the stream must be upgraded to TLS
//   (the caller upgrades the stream and re-frames it with the bytes already buffered)
//   mark_as_upgraded   records the upgrade; sends nothing
//   connect_finalize   CredSSP when the sequence asks for it, then every step to Connected
//
// No time limit and no retry here: the caller bounds the whole connection and may abandon
// any await; the sequence then stays in the state of its last completed step.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/async/credssp_provider.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/stream/kdc_client.hpp"

namespace tessel::async {

inline constexpr std::string_view CONNECTOR_TARGET = "tessel_async::connector";

// A named span of the driver's work: a debug record when it opens and one when it closes
// (with the time it took), both under CONNECTOR_TARGET.
class Span {
  public:
    explicit Span(std::string_view name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

  private:
    std::string_view name_;
    std::int64_t started_ns_;
};

// Markers of the order of the calls: connect_begin's result is what mark_as_upgraded takes,
// and its result is what connect_finalize takes.
struct ShouldUpgrade {};
struct Upgraded {};

// One step: the frame the sequence waits for (when it waits for one), the step, and what it
// wrote. I/O failures are Custom "read frame by hint" / "write all" with the I/O error as
// source; the sequence's own errors are returned unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<void, connector::ConnectionError>>
step_connection_sequence(Framed& framed, connector::ConnectorSequence& sequence,
                         core::WriteBuf& buffer);

// Steps until the sequence is in its security-upgrade state (none when it already is).
[[nodiscard]] boost::asio::awaitable<std::expected<ShouldUpgrade, connector::ConnectionError>>
connect_begin(Framed& framed, connector::ConnectionSequence& sequence);

[[nodiscard]] Upgraded mark_as_upgraded(ShouldUpgrade, connector::ConnectionSequence& sequence);

// `framed` runs over the upgraded stream. The sequence is released on return either way.
[[nodiscard]] boost::asio::awaitable<
    std::expected<connector::ConnectionResult, connector::ConnectionError>>
connect_finalize(Upgraded, Framed& framed, connector::ConnectionSequence sequence,
                 std::string server_name, std::vector<std::uint8_t> server_public_key,
                 stream::KdcNetworkClient& network_client,
                 std::optional<connector::credssp::KerberosConfig> kerberos,
                 SecurityProvider& provider);

}  // namespace tessel::async
