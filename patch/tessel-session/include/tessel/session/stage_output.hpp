// What processing a server frame gives the session, in the order it arose.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tessel/connector/connection_activation.hpp"
#include "tessel/pdu/autodetect.hpp"
#include "tessel/session/image.hpp"

namespace tessel::session {

class DisconnectReason {
  public:
    enum class Kind : std::uint8_t { UserInitiated, ServerInitiated, Other };
    static DisconnectReason user_initiated() { return {Kind::UserInitiated, {}}; }
    static DisconnectReason server_initiated() { return {Kind::ServerInitiated, {}}; }
    static DisconnectReason other(std::string text) { return {Kind::Other, std::move(text)}; }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // "user initiated disconnect", "server initiated disconnect" or the text itself.
    [[nodiscard]] std::string to_string() const;
    bool operator==(const DisconnectReason&) const = default;

  private:
    DisconnectReason(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

struct MultitransportRequestPdu {
    std::uint16_t security_flags = 0;
    std::uint16_t security_flags_hi = 0;
    std::uint32_t request_id = 0;
    std::uint16_t requested_protocol = 0;
    std::array<std::uint8_t, 16> security_cookie{};
    bool operator==(const MultitransportRequestPdu&) const = default;
};

namespace stage_output {
struct ResponseFrame {
    std::vector<std::uint8_t> bytes;
};
struct GraphicsUpdate {
    InclusiveRectangle rect;
};
struct PointerDefault {};
struct PointerHidden {};
struct PointerPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct PointerBitmap {
    std::shared_ptr<const DecodedPointer> pointer;
};
struct Terminate {
    DisconnectReason reason;
};
struct DeactivateAll {
    std::unique_ptr<connector::ConnectionActivationSequence> sequence;
};
struct MultitransportRequest {
    MultitransportRequestPdu pdu;
};
struct AutoDetect {
    pdu::autodetect::NetworkCharacteristicsResult result;
};
}  // namespace stage_output

using StageOutput = std::variant<stage_output::ResponseFrame, stage_output::GraphicsUpdate,
                                 stage_output::PointerDefault, stage_output::PointerHidden,
                                 stage_output::PointerPosition, stage_output::PointerBitmap,
                                 stage_output::Terminate, stage_output::DeactivateAll,
                                 stage_output::MultitransportRequest, stage_output::AutoDetect>;

}  // namespace tessel::session
