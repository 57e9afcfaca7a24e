// Fuzz entry point: records (u16 little-endian length, then the bytes) fed as channel messages
// to one graphics pipeline client, whose ZGFX history and ClearCodec caches persist across
// records and inputs. The handler accepts everything.
#include <cstddef>
#include <cstdint>

#include "tessel/connector/log.hpp"
#include "tessel/egfx/client.hpp"

namespace {
class Sink final : public tessel::egfx::EgfxHandler {
  public:
    std::vector<tessel::egfx::pdu::CapabilitySet> capabilities() override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        tessel::connector::set_log_sink([](const tessel::connector::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    static tessel::egfx::GraphicsPipelineClient client{std::make_unique<Sink>()};
    tessel::core::ReadCursor cur{{data, size}};
    while (cur.len() >= 2) {
        const std::size_t n = cur.read_u16();
        if (n > cur.len()) break;
        (void)client.process(1, cur.read_slice(n));
    }
    return 0;
}
