// Fuzz entry point: frames into one active stage. Input: repeated [action][length: 2][frame];
// an even action byte is fast-path, odd is X.224. The stage has an MPPC 64K decompressor and
// renders the pointer itself, so every path is reachable.
#include <cstddef>
#include <cstdint>

#include "tessel/core/log.hpp"
#include "tessel/session/active_stage.hpp"

namespace {

tessel::connector::ConnectionResult result() {
    tessel::connector::Config config;
    config.desktop_size = {256, 256};
    return tessel::connector::ConnectionResult{
        .io_channel_id = 1003,
        .user_channel_id = 1007,
        .share_id = 0x103EA,
        .static_channels = {},
        .desktop_size = {256, 256},
        .enable_server_pointer = true,
        .pointer_software_rendering = true,
        .connection_activation = tessel::connector::ConnectionActivationSequence{std::move(config), 1003, 1007},
        .compression_type = tessel::pdu::rdp::CompressionType::K64,
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    tessel::session::ActiveStage stage{result()};
    tessel::session::DecodedImage image{tessel::session::ImagePixelFormat::Rgba, 256, 256};
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        const bool x224 = data[pos] & 1;
        std::size_t n = data[pos + 1] | (data[pos + 2] << 8);
        pos += 3;
        if (n > size - pos) n = size - pos;
        (void)stage.process(image, x224 ? tessel::session::FrameAction::X224 : tessel::session::FrameAction::FastPath,
                            {data + pos, n});
        (void)stage.set_pointer_position(image, data[pos % size], data[(pos + 1) % size]);
        pos += n;
    }
    return 0;
}
