// Fuzz entry point: any bytes as a licensing PDU; a decoded PDU is re-encoded and, for a
// licence request, its certificate parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/license/license_pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::pdu::license;
    tessel::core::ReadCursor cur{{data, size}};
    auto pdu = LicensePdu::decode(cur);
    if (!pdu) return 0;
    std::vector<std::uint8_t> out(pdu->size());
    tessel::core::WriteCursor w{out};
    (void)pdu->encode(w);
    if (const auto* req = pdu->get_if<ServerLicenseRequest>()) (void)req->server_public_key();
    tessel::core::ReadCursor info{{data, size}};
    (void)LicenseInformation::decode(info);
    return 0;
}
