// Fuzz entry point: the session's fast-path interceptor over a run of server frames. The input
// is a list of frames, each behind a 16-bit little-endian length (a length of 0 resets the
// interceptor, as a reactivation does). Every frame re-framed for the ActiveStage must be one
// unfragmented update within the fast-path length that reads back as the same code and data;
// an update handed on whole must be one that no frame could carry.
#include <cstddef>
#include <cstdint>

#include "rdp/session/interceptor.hpp"

using namespace tolvarin::rdp;
namespace fp = tessel::pdu::fast_path;

namespace {

void check_frame(const session::SynthesizedFrame& f) {
    if (f.bytes.size() > session::FAST_PATH_MAX_FRAME) __builtin_trap();
    tessel::core::ReadCursor src{f.bytes};
    auto header = fp::FastPathHeader::decode(src);
    if (!header) __builtin_trap();
    auto update = fp::FastPathUpdatePdu::decode(src);
    if (!update || !src.is_empty()) __builtin_trap();
    if (update->update_code != f.code || update->fragmentation != fp::Fragmentation::Single ||
        update->compression_type)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    session::FastPathInterceptor interceptor{"fuzz", 1003, 1007, 0x103EA};
    SessionBufferPool pool;
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::size_t n = data[at] | (std::size_t{data[at + 1]} << 8);
        at += 2;
        if (n == 0) {
            interceptor.reset();
            continue;
        }
        const std::size_t take = n < size - at ? n : size - at;
        for (const auto& item : interceptor.intercept({data + at, take}, pool)) {
            if (const auto* f = std::get_if<session::SynthesizedFrame>(&item)) check_frame(*f);
            if (const auto* u = std::get_if<session::CompleteUpdate>(&item);
                u && u->data.size() + 6 <= session::FAST_PATH_MAX_FRAME)
                __builtin_trap();
        }
        at += take;
    }
    return 0;
}
