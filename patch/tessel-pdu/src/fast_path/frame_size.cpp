#include "tessel/pdu/fast_path/frame_size.hpp"

namespace tessel::pdu {

namespace {
constexpr std::string_view CTX = "tessel_pdu::find_size";
constexpr std::uint8_t ACTION_FASTPATH = 0x0;
constexpr std::uint8_t ACTION_X224 = 0x3;
constexpr std::uint8_t TPKT_VERSION = 3;
constexpr std::size_t TPKT_HEADER_SIZE = 4;
}  // namespace

std::expected<std::optional<FrameSize>, core::DecodeError> detect_frame_size(core::Bytes b) {
    if (b.empty()) return std::optional<FrameSize>{};
    const std::uint8_t action = b[0] & 0x3;
    if (action == ACTION_FASTPATH) {
        if (b.size() < 2) return std::optional<FrameSize>{};
        if ((b[1] & 0x80) == 0) return FrameSize{FrameKind::FastPath, b[1]};
        if (b.size() < 3) return std::optional<FrameSize>{};
        return FrameSize{FrameKind::FastPath, (static_cast<std::size_t>(b[1] & 0x7F) << 8) | b[2]};
    }
    if (action == ACTION_X224) {
        if (b[0] != TPKT_VERSION) {
            return std::unexpected(core::DecodeError::unsupported_version("TPKT version", b[0]));
        }
        if (b.size() < TPKT_HEADER_SIZE) return std::optional<FrameSize>{};
        return FrameSize{FrameKind::X224, (static_cast<std::size_t>(b[2]) << 8) | b[3]};
    }
    return std::unexpected(
        core::DecodeError::invalid_field(CTX, "fpOutputHeader", "invalid action"));
}

}  // namespace tessel::pdu
