// Drives a connection sequence in memory with a list of server frames, as the driver does
// over a socket: frames are handed over when the sequence waits for one, the TLS upgrade and
// CredSSP are taken as done. Records every frame the client wrote.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "support/driver.hpp"
#include "tessel/connector/connection.hpp"

namespace tessel::connector::testing {

struct ReplayOutcome {
    std::vector<Frame> written;   // one entry per step that wrote something
    std::size_t frames_used = 0;  // server frames consumed
    std::vector<std::string> states;
};

// Steps until Connected, an error, or the sequence waits for a frame that `frames` lacks
// (then the outcome is returned with the sequence still waiting).
[[nodiscard]] std::expected<ReplayOutcome, ConnectionError> replay(
    ConnectionSequence& sequence, const std::vector<Frame>& frames);

// The recorded xrdp frames of tests/data/xrdp_tls_connection.hex.
[[nodiscard]] std::vector<Frame> recorded_xrdp_frames();

}  // namespace tessel::connector::testing
