// Fuzz entry point: the input is a sequence of records (u16 little-endian length, then that
// many bytes), each fed as one channel chunk to a reassembler with a small cap.
#include <cstddef>
#include <cstdint>

#include "tessel/svc/chunking.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::core::ReadCursor cur{{data, size}};
    tessel::svc::SvcReassembler reassembler{4096};
    while (cur.len() >= 2) {
        const std::size_t n = cur.read_u16();
        if (n > cur.len()) break;
        (void)reassembler.feed(cur.read_slice(n));
    }
    return 0;
}
