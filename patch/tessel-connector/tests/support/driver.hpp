// Steps a connection sequence over a transport, as the RDP client sessions do: frames cut
// with the sequence's hint, everything written sent at once, the TLS upgrade when asked.
// Optionally records every frame received, for replay in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/transport.hpp"
#include "tessel/connector/connection.hpp"

namespace tessel::connector::testing {

using Frame = std::vector<std::uint8_t>;

struct DriveLog {
    std::vector<Frame> received;
    std::vector<Frame> sent;          // what each writing step sent
    std::vector<std::string> states;  // state name before each step
};

// Runs until Connected (true), or fails with a text naming the step. No CredSSP here.
[[nodiscard]] std::expected<void, std::string> drive_to_connected(ConnectionSequence& sequence,
                                                                  Transport& transport,
                                                                  DriveLog* log = nullptr);

// Hex text, one frame a line ("#" lines are comments), to frames and back.
[[nodiscard]] std::vector<Frame> frames_from_hex(const std::string& text);
[[nodiscard]] std::string frames_to_hex(const std::vector<Frame>& frames);

}  // namespace tessel::connector::testing
