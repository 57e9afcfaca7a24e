// Shared by the connection-PDU fuzz entry points: decode any bytes as T; what decodes and
// then encodes must fill exactly size() bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/core/cursor.hpp"

namespace tessel::pdu::fuzz {

template <class T>
void round_trip(const std::uint8_t* data, std::size_t size) {
    core::ReadCursor cur{{data, size}};
    auto v = T::decode(cur);
    if (!v) return;
    std::vector<std::uint8_t> out(v->size());
    core::WriteCursor w{out};
    // Values a peer may send but this side refuses to write (a cookie with control
    // characters, an initiator below 1001) fail cleanly; what encodes must fill size().
    if (v->encode(w) && w.pos() != out.size()) std::abort();
}

}  // namespace tessel::pdu::fuzz
