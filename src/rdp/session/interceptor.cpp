#include "rdp/session/interceptor.hpp"

namespace tolvarin::rdp::session {

namespace fp = tessel::pdu::fast_path;

std::string_view update_code_name(fp::UpdateCode code) {
    switch (code) {
        case fp::UpdateCode::Orders:
            return "Orders";
        case fp::UpdateCode::Bitmap:
            return "Bitmap";
        case fp::UpdateCode::Palette:
            return "Palette";
        case fp::UpdateCode::Synchronize:
            return "Synchronize";
        case fp::UpdateCode::SurfaceCommands:
            return "SurfaceCommands";
        case fp::UpdateCode::HiddenPointer:
            return "HiddenPointer";
        case fp::UpdateCode::DefaultPointer:
            return "DefaultPointer";
        case fp::UpdateCode::PointerPosition:
            return "PositionPointer";
        case fp::UpdateCode::ColorPointer:
            return "ColorPointer";
        case fp::UpdateCode::CachedPointer:
            return "CachedPointer";
        case fp::UpdateCode::NewPointer:
            return "NewPointer";
        case fp::UpdateCode::LargePointer:
            return "LargePointer";
    }
    return "Unknown";
}

std::expected<std::vector<std::uint8_t>, command::CommandError> synthesize_single_frame(
    fp::UpdateCode, std::span<const std::uint8_t>) {
    return std::unexpected(command::CommandError::internal_error("not built yet"));
}

FastPathInterceptor::FastPathInterceptor(std::string session_id, std::uint16_t io_channel_id,
                                         std::uint16_t user_channel_id, std::uint32_t share_id)
    : reassembler_(tessel::session::fast_path::MAX_REASSEMBLED_SIZE) {
    decoder_.session_id = std::move(session_id);
    decoder_.io_channel_id = io_channel_id;
    decoder_.user_channel_id = user_channel_id;
    decoder_.share_id = share_id;
}

std::vector<InterceptItem> FastPathInterceptor::intercept(std::span<const std::uint8_t>,
                                                          SessionBufferPool&) {
    std::vector<InterceptItem> out;
    out.emplace_back(InterceptDecodeError{command::CommandError::internal_error("not built yet")});
    return out;
}

void FastPathInterceptor::reset() {}

void FastPathInterceptor::complete_update(fp::UpdateCode, std::span<const std::uint8_t>,
                                          SessionBufferPool&, std::vector<InterceptItem>&) {}

}  // namespace tolvarin::rdp::session
