// The network-level authentication exchange: runs the security provider's CredSSP client over
// the framed TLS transport, carries the provider's KDC requests, reads the Early User
// Authorization Result after HYBRID_EX, and hands the connection sequence back.
//
//   loop: provider step (KDC requests carried one at a time) -> TSRequest out;
//         final message? HYBRID_EX: read 4-byte result : done;
//         else read the next TSRequest (CredsspTsRequestHint) and decode it.
//
// May be abandoned at any await (the caller's connection limit); everything it owns is then
// released, a pending KDC request included. No time limit of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/async/credssp_provider.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/stream/kdc_client.hpp"

namespace tessel::async {

// Failures (ConnectionError): the provider's start error as it is; "CredSSP" kind Credssp
// (the provider's error text; the ProviderError is the source); "CredSSP" AccessDenied for
// result 5; "EarlyUserAuthResult" Custom ("got invalid Early User Authorization Result: {:x}");
// "TsRequest" Custom (decoder error, or "failed to write whole buffer"); "write all" and
// "read frame by hint" Custom with the I/O error; KDC failures as the KDC client reports them.
// On success the sequence has left its Credssp state.
[[nodiscard]] boost::asio::awaitable<std::expected<void, connector::ConnectionError>>
perform_credssp_step(Framed& framed, connector::ConnectionSequence& sequence,
                     core::WriteBuf& buffer, stream::KdcNetworkClient& network_client,
                     std::string server_name, std::vector<std::uint8_t> server_public_key,
                     std::optional<connector::credssp::KerberosConfig> kerberos,
                     SecurityProvider& provider);

}  // namespace tessel::async
