// The OpenH264 probe and per-surface decoder factory of the renderer.
#include "core/log.hpp"
#include "rdp/egfx/codecs.hpp"
#include "tessel/egfx/decode.hpp"

namespace tolvarin::rdp::egfx::h264 {

namespace {
constexpr std::string_view TARGET = "tolvarin_desktop_lib::rdp::egfx::codecs::h264";
}

std::unique_ptr<tessel::egfx::H264Decoder> OpenH264Factory::create_decoder() {
    auto decoder = tessel::egfx::decode::new_decoder();
    if (!decoder) {
        TLOG_WARN(TARGET, "EGFX: OpenH264Decoder::new() failed at per-surface init: {}",
                  decoder.error().to_string());
        return nullptr;
    }
    return std::move(*decoder);
}

Probe probe() {
    Probe out;
    out.available = tessel::egfx::decode::new_decoder().has_value();
    auto second = tessel::egfx::decode::new_decoder();
    if (!second) {
        TLOG_WARN(TARGET, "EGFX: failed to initialise OpenH264 decoder — AVC disabled: {}",
                  second.error().to_string());
        return out;
    }
    TLOG_INFO(TARGET,
              "EGFX: OpenH264 decoder factory ready (bundled, single-threaded, per-surface)");
    out.factory = std::make_unique<OpenH264Factory>();
    return out;
}

}  // namespace tolvarin::rdp::egfx::h264
