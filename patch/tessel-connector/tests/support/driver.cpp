// The test driver of the connection sequence (see the header).
#include "support/driver.hpp"

#include <sstream>

#include "support/hex_text.hpp"

namespace tessel::connector::testing {

std::expected<void, std::string> drive_to_connected(ConnectionSequence& sequence,
                                                    Transport& transport, DriveLog* log) {
    core::WriteBuf out;
    for (int steps = 0; steps < 200 && !sequence.is_connected(); ++steps) {
        if (sequence.should_perform_security_upgrade()) {
            if (!transport.upgrade()) return std::unexpected(std::string("TLS upgrade failed"));
            sequence.security_upgrade_done();
            continue;
        }
        if (sequence.should_perform_credssp()) {
            return std::unexpected(std::string("the test driver does no CredSSP"));
        }
        const std::string state{sequence.state_name()};
        if (log) log->states.push_back(state);
        std::expected<WrittenSize, ConnectionError> r = WrittenSize::nothing();
        if (const PduSizeHint* hint = sequence.next_frame_hint()) {
            auto frame = transport.read_frame(*hint);
            if (!frame)
                return std::unexpected("reading in " + state + ": " + transport.last_error());
            if (log) log->received.push_back(*frame);
            r = sequence.step(*frame, out);
        } else {
            r = sequence.step_without_input(out);
        }
        if (!r) return std::unexpected("step in " + state + ": " + r.error().to_string_alternate());
        if (!out.is_empty()) {
            if (log) log->sent.emplace_back(out.filled().begin(), out.filled().end());
            if (!transport.send(out.filled())) return std::unexpected("sending in " + state);
            if (sequence.output_carries_credentials()) {
                out.wipe();
            } else {
                out.clear();
            }
        }
    }
    if (!sequence.is_connected())
        return std::unexpected(std::string("not connected after 200 steps"));
    return {};
}

std::vector<Frame> frames_from_hex(const std::string& text) {
    std::vector<Frame> frames;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        frames.push_back(tolvarin::testing::from_hex(line));
    }
    return frames;
}

std::string frames_to_hex(const std::vector<Frame>& frames) {
    std::string out;
    for (const auto& f : frames) out += tolvarin::testing::to_hex(f, "", false) + '\n';
    return out;
}

}  // namespace tessel::connector::testing
