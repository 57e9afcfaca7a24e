// Connection finalization: after the Confirm Active the client sends Synchronize, Control
// (Cooperate), Control (Request Control) and Font List, one frame per step without input,
// then reads the server's Share Data PDUs until its Font Map.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/connector/config.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/core/write_buf.hpp"

namespace tessel::connector {

enum class ConnectionFinalizationState {
    Consumed,
    SendSynchronize,
    SendControlCooperate,
    SendRequestControl,
    SendFontList,
    WaitForResponse,
    Finished,
};

class ConnectionFinalizationSequence {
  public:
    ConnectionFinalizationSequence(std::uint32_t share_id, std::uint16_t io_channel_id,
                                   std::uint16_t user_channel_id)
        : io_channel_id_(io_channel_id), user_channel_id_(user_channel_id), share_id_(share_id) {}

    [[nodiscard]] std::expected<WrittenSize, ConnectionError> step(core::Bytes input,
                                                                   core::WriteBuf& output);
    [[nodiscard]] const PduSizeHint* next_frame_hint() const noexcept {
        return state_ == ConnectionFinalizationState::WaitForResponse ? &X224_HINT : nullptr;
    }
    [[nodiscard]] ConnectionFinalizationState state() const noexcept { return state_; }
    [[nodiscard]] std::string_view state_name() const noexcept;
    [[nodiscard]] std::uint32_t share_id() const noexcept { return share_id_; }

  private:
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> receive(core::Bytes input);

    ConnectionFinalizationState state_ = ConnectionFinalizationState::SendSynchronize;
    std::uint16_t io_channel_id_;
    std::uint16_t user_channel_id_;
    std::uint32_t share_id_;
};

}  // namespace tessel::connector
