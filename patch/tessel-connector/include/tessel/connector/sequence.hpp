// The interface through which the RDP client sessions drive a connector state machine (the
// connection sequence, and the activation again after a Deactivate All): read a frame with
// the hint when there is one, step, send what was written.
#pragma once

#include <expected>
#include <string_view>

#include "tessel/connector/config.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/core/write_buf.hpp"

namespace tessel::connector {

class ConnectorSequence {
  public:
    ConnectorSequence() = default;
    ConnectorSequence(ConnectorSequence&&) noexcept = default;
    ConnectorSequence& operator=(ConnectorSequence&&) noexcept = default;
    ConnectorSequence(const ConnectorSequence&) = delete;
    ConnectorSequence& operator=(const ConnectorSequence&) = delete;
    virtual ~ConnectorSequence() = default;

    // The hint for the next frame, or null when the next step takes no input.
    [[nodiscard]] virtual const PduSizeHint* next_frame_hint() const noexcept = 0;
    [[nodiscard]] virtual std::string_view state_name() const noexcept = 0;
    // One whole received frame, or empty; what must be sent is appended to `output`.
    [[nodiscard]] virtual std::expected<WrittenSize, ConnectionError> step(
        core::Bytes input, core::WriteBuf& output) = 0;
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> step_without_input(
        core::WriteBuf& output) {
        return step({}, output);
    }
};

}  // namespace tessel::connector
