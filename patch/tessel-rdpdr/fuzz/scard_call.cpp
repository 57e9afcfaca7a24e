// Fuzz entry point: a smart-card device control request (its 32 bytes, then the call) decoded
// from the input; the input stands for the channel message from byte 24, so the string
// alignment is taken relative to its start.
#include <cstddef>
#include <cstdint>

#include "tessel/core/log.hpp"
#include "tessel/rdpdr/scard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::rdpdr;
    static const bool quiet = [] {
        (void)tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    tessel::core::ReadCursor src{{data, size}};
    const DeviceIoRequest header{2, 0, 1, MajorFunction::DeviceControl, 0};
    auto control = DeviceControlRequest<ScardIoCtlCode>::decode(header, src);
    if (!control) return 0;
    (void)ScardCall::decode(control->io_control_code, src);
    return 0;
}
