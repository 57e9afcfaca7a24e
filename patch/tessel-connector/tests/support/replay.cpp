// In-memory replay of server frames (see the header).
#include "support/replay.hpp"

#include "support/files.hpp"

namespace tessel::connector::testing {

std::expected<ReplayOutcome, ConnectionError> replay(ConnectionSequence& sequence,
                                                     const std::vector<Frame>& frames) {
    ReplayOutcome outcome;
    core::WriteBuf out;
    for (int guard = 0; guard < 500 && !sequence.is_connected(); ++guard) {
        if (sequence.should_perform_security_upgrade()) {
            sequence.security_upgrade_done();
            continue;
        }
        if (sequence.should_perform_credssp()) {
            sequence.finish_credssp();
            continue;
        }
        outcome.states.emplace_back(sequence.state_name());
        std::expected<WrittenSize, ConnectionError> r = WrittenSize::nothing();
        if (sequence.next_frame_hint()) {
            if (outcome.frames_used == frames.size()) return outcome;
            r = sequence.step(frames[outcome.frames_used++], out);
        } else {
            r = sequence.step_without_input(out);
        }
        if (!r) return std::unexpected(std::move(r).error());
        if (!out.is_empty()) {
            outcome.written.emplace_back(out.filled().begin(), out.filled().end());
            out.clear();
        }
    }
    return outcome;
}

std::vector<Frame> recorded_xrdp_frames() {
    return frames_from_hex(
        tolvarin::testing::read_file(std::string(TOLVARIN_SOURCE_DIR) +
                                     "/patch/tessel-connector/tests/data/xrdp_tls_connection.hex"));
}

}  // namespace tessel::connector::testing
