// Blocking test transport: TCP to 127.0.0.1, upgraded to TLS with OpenSSL on request, and
// frames cut with the connector's size hints. Every read and write has a 5-second limit so
// that a silent server fails a test instead of hanging it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/connector/frame_hint.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::connector::testing {

class Transport {
  public:
    explicit Transport(std::uint16_t port);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    // The local end's IP address text.
    [[nodiscard]] std::string local_address() const;
    // The test server's certificate is self-signed and made for the test: not verified.
    [[nodiscard]] bool upgrade();
    [[nodiscard]] bool send(core::Bytes bytes);
    // One whole frame cut with `hint`, or nullopt (last_error() says why).
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_frame(const PduSizeHint& hint);
    [[nodiscard]] const std::string& last_error() const { return last_error_; }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::string last_error_;
};

}  // namespace tessel::connector::testing
