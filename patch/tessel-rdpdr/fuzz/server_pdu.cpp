// Fuzz entry point: one server message decoded, then fed to a processor with a drive and a
// smart-card device, so every request path is reached.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/core/log.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::rdpdr;
    static const bool quiet = [] {
        (void)tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    tessel::core::ReadCursor src{{data, size}};
    (void)RdpdrPdu::decode(src);

    Rdpdr rdpdr{"fuzz", rdpdr_client_capabilities_new(), std::make_unique<NoopDeviceBackend>()};
    rdpdr.with_drives(std::vector<DriveAnnouncement>{{1, "Caf\xC3\xA9"}});
    rdpdr.devices().push(DeviceAnnounceHeader{RDPDR_DTYP_SMARTCARD, 2, {"SCARD"}, {}});
    if (auto out = rdpdr.process({data, size})) {
        for (const auto& m : *out) {
            std::vector<std::uint8_t> buf(m.pdu().size());
            tessel::core::WriteCursor dst{buf};
            if (!m.pdu().encode(dst) || dst.pos() != buf.size()) __builtin_trap();
        }
    }
    return 0;
}
