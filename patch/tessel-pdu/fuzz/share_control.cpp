// Fuzz entry point: any bytes as a Share Control PDU (activation and finalization), a
// capability set, and the Client Info PDU; what decodes must re-encode to exactly size().
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace {

template <class T>
void run(const std::uint8_t* data, std::size_t size) {
    tessel::core::ReadCursor cur{{data, size}};
    auto v = T::decode(cur);
    if (!v) return;
    std::vector<std::uint8_t> out(v->size());
    tessel::core::WriteCursor w{out};
    if (v->encode(w) && w.pos() != out.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::pdu::rdp;
    run<ShareControlHeader>(data, size);
    run<CapabilitySet>(data, size);
    run<ClientInfoPdu>(data, size);
    return 0;
}
