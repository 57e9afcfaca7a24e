// The display control channel processor: it learns the server's capabilities; the monitor
// layout is sent by the active stage.
#pragma once

#include <functional>

#include "tessel/displaycontrol/pdu.hpp"
#include "tessel/dvc/dvc_processor.hpp"

namespace tessel::displaycontrol {

class DisplayControlClient final : public dvc::DvcProcessor {
  public:
    using CapabilitiesCallback = std::function<std::expected<dvc::DvcMessages, core::PduError>(
        const DisplayControlCapabilities&)>;

    explicit DisplayControlClient(CapabilitiesCallback callback) : callback_(std::move(callback)) {}

    [[nodiscard]] std::string_view channel_name() const override { return CHANNEL_NAME; }
    [[nodiscard]] std::expected<dvc::DvcMessages, core::PduError> start(std::uint32_t) override {
        return dvc::DvcMessages{};
    }
    [[nodiscard]] std::expected<dvc::DvcMessages, core::PduError> process(
        std::uint32_t channel_id, core::Bytes payload) override;

    // The server's capabilities have arrived.
    [[nodiscard]] bool ready() const noexcept { return ready_; }
    [[nodiscard]] const std::optional<DisplayControlCapabilities>& capabilities() const noexcept {
        return capabilities_;
    }

  private:
    CapabilitiesCallback callback_;
    bool ready_ = false;
    std::optional<DisplayControlCapabilities> capabilities_;
};

}  // namespace tessel::displaycontrol
