// Fuzz entry point: the bytes are a stream of frames, cut and decoded, the packets discarded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corvash/sftp/frame.hpp"
#include "corvash/sftp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input also goes to the decoder as one frame body.
    (void)corvash::sftp::decode_packet(std::span(data, size));
    corvash::sftp::FrameAssembler frames(262'144 + 1024);
    std::size_t at = 0;
    bool spent = false;
    while (at < size && !spent) {
        auto space = frames.prepare();
        // Odd chunk sizes, taken from the input itself, exercise frames split anywhere.
        std::size_t n = std::min({space.size(), size - at, std::size_t{1} + data[at] % 61});
        std::memcpy(space.data(), data + at, n);
        frames.commit(n);
        at += n;
        for (;;) {
            auto next = frames.next();
            if (!next) spent = true;
            if (!next || !*next) break;
            (void)corvash::sftp::decode_packet(**next);
        }
    }
    return 0;
}
