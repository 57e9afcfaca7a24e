// The KDC network client: carries the security provider's requests to a Kerberos key
// distribution centre over TCP, UDP, or a KDC proxy (HTTP/HTTPS), and returns the raw reply.
// It knows nothing of Kerberos. Over TCP and UDP the reply comes back behind a 4-byte
// big-endian length; a proxy's body comes back as sent.
//
// One task uses a client, one request at a time; a request may be abandoned at any await
// (its socket or HTTP transfer is released). No time limit of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/connector/error.hpp"
#include "tessel/stream/io_error.hpp"
#include "tessel/stream/kdc_request.hpp"

namespace tessel::stream {

// The largest TCP reply taken: a KDC reply (tickets with authorization data) stays far below.
inline constexpr std::uint32_t MAX_KDC_TCP_REPLY = 1 << 20;
// The UDP receive buffer.
inline constexpr std::size_t KDC_UDP_BUFFER = 48'000;

class KdcNetworkClient {
  public:
    KdcNetworkClient();
    ~KdcNetworkClient();
    KdcNetworkClient(const KdcNetworkClient&) = delete;
    KdcNetworkClient& operator=(const KdcNetworkClient&) = delete;

    // Failures are kind Custom: "failed to send KDC request over TCP" (source: a provider
    // error SEC_E_NO_AUTHENTICATING_AUTHORITY describing the I/O error), "cannot bind UDP
    // socket", "failed to send UDP request", "failed to receive UDP request" (source: the I/O
    // error), "failed to send KDC request over proxy", "KdcProxy", "failed to receive KDC
    // response" (source: the HTTP error).
    [[nodiscard]] boost::asio::awaitable<
        std::expected<std::vector<std::uint8_t>, connector::ConnectionError>>
    send(KdcRequest request);

    // Whether the HTTP client exists (created by the first proxy request).
    [[nodiscard]] bool has_http_client() const noexcept { return static_cast<bool>(http_); }

  private:
    struct Http;
    std::unique_ptr<Http> http_;
};

// The length a TCP reply announces in its first 4 bytes (big-endian); above
// MAX_KDC_TCP_REPLY it is refused (InvalidData) before anything is allocated for it.
[[nodiscard]] std::expected<std::uint32_t, IoError> kdc_tcp_reply_length(
    std::span<const std::uint8_t, 4> header);

// "host:port" for TCP and UDP: the URL's host (empty when none) and port, 88 by default; an
// IPv6 host in brackets.
[[nodiscard]] std::string kdc_address_text(std::string_view url);

}  // namespace tessel::stream
