// Fuzz entry point: any bytes as each kind of X.224 frame the client receives or sends during
// connection; what decodes must re-encode to exactly size() bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/x224.hpp"

namespace {

template <class T>
void run(const std::uint8_t* data, std::size_t size) {
    tessel::core::ReadCursor cur{{data, size}};
    auto v = T::decode(cur);
    if (!v) return;
    std::vector<std::uint8_t> out(v->size());
    tessel::core::WriteCursor w{out};
    // Values a peer can send but this side would refuse to write (cookie with control
    // characters, initiator below 1001) fail cleanly; what encodes must fill size() exactly.
    if (v->encode(w) && w.pos() != out.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::pdu;
    run<x224::X224<nego::ConnectionConfirm>>(data, size);
    run<x224::X224<nego::ConnectionRequest>>(data, size);
    run<x224::X224<mcs::McsMessage>>(data, size);
    run<x224::X224<mcs::ConnectResponse>>(data, size);
    run<x224::X224<mcs::ConnectInitial>>(data, size);
    return 0;
}
