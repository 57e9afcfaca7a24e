// Fuzz entry point: a fast-path output frame split into updates, fed through a reassembler
// with a small cap, and every complete update body decoded by its code.
#include <cstddef>
#include <cstdint>

#include "tessel/pdu/fast_path/fast_path_output.hpp"
#include "tessel/pdu/fast_path/fast_path_update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::pdu::fast_path;
    tessel::core::ReadCursor cur{{data, size}};
    auto header = FastPathHeader::decode(cur);
    if (!header) return 0;
    tessel::core::ReadCursor updates = cur.split(header->data_length);
    FastPathReassembler reassembler{4096};
    while (!updates.is_empty()) {
        auto u = FastPathUpdatePdu::decode(updates);
        if (!u) break;
        auto fed = reassembler.feed(u->fragmentation, u->data);
        if (!fed) break;
        if (fed->complete) {
            tessel::core::ReadCursor body{*fed->complete};
            (void)decode_update(u->update_code, body);
        }
    }
    return 0;
}
