// Builders of progressive RemoteFX streams for tests: blocks with their headers, regions with
// rectangles, quant and quality records, and tile blocks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tessel::testing {

using ByteVec = std::vector<std::uint8_t>;

inline void put_u16(ByteVec& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(ByteVec& b, std::uint32_t v) {
    put_u16(b, v & 0xFFFF);
    put_u16(b, v >> 16);
}
inline void put_bytes(ByteVec& b, const ByteVec& d) {
    b.insert(b.end(), d.begin(), d.end());
}

// One block: type, length (the header's 6 bytes plus the body unless given), body.
inline ByteVec progressive_block(std::uint16_t type, const ByteVec& body,
                                 std::int64_t length = -1) {
    ByteVec b;
    put_u16(b, type);
    put_u32(b, length < 0 ? static_cast<std::uint32_t>(body.size() + 6)
                          : static_cast<std::uint32_t>(length));
    put_bytes(b, body);
    return b;
}

using QuantRecord = std::array<std::uint8_t, 10>;
inline QuantRecord uniform_quant(std::uint8_t q) {
    QuantRecord s;
    s.fill(q);
    return s;
}
inline void put_quant(ByteVec& b, const QuantRecord& q) {
    for (std::size_t i = 0; i < 5; ++i)
        b.push_back(static_cast<std::uint8_t>((q[2 * i] & 0x0F) | (q[2 * i + 1] << 4)));
}

struct QualityRecord {
    std::uint8_t quality = 0;
    QuantRecord y{}, cb{}, cr{};
};

struct TileFields {
    std::uint8_t qy = 0, qcb = 0, qcr = 0;
    std::uint16_t x = 0, y = 0;
    std::uint8_t flags = 0;
    std::uint8_t quality = 255;
    std::array<ByteVec, 3> data{ByteVec{0}, ByteVec{0}, ByteVec{0}};  // Y, Cb, Cr
    ByteVec tail{};
};

inline ByteVec tile_simple(const TileFields& t) {
    ByteVec b{t.qy, t.qcb, t.qcr};
    put_u16(b, t.x), put_u16(b, t.y), b.push_back(t.flags);
    for (const auto& d : t.data) put_u16(b, static_cast<std::uint32_t>(d.size()));
    put_u16(b, static_cast<std::uint32_t>(t.tail.size()));
    for (const auto& d : t.data) put_bytes(b, d);
    put_bytes(b, t.tail);
    return progressive_block(0xCCC5, b);
}
inline ByteVec tile_first(const TileFields& t) {
    ByteVec b{t.qy, t.qcb, t.qcr};
    put_u16(b, t.x), put_u16(b, t.y), b.push_back(t.flags), b.push_back(t.quality);
    for (const auto& d : t.data) put_u16(b, static_cast<std::uint32_t>(d.size()));
    put_u16(b, static_cast<std::uint32_t>(t.tail.size()));
    for (const auto& d : t.data) put_bytes(b, d);
    put_bytes(b, t.tail);
    return progressive_block(0xCCC6, b);
}
// SRL and RAW data per component: Y SRL, Y RAW, Cb SRL, Cb RAW, Cr SRL, Cr RAW.
inline ByteVec tile_upgrade(const TileFields& t, const std::array<ByteVec, 6>& data) {
    ByteVec b{t.qy, t.qcb, t.qcr};
    put_u16(b, t.x), put_u16(b, t.y), b.push_back(t.quality);
    for (const auto& d : data) put_u16(b, static_cast<std::uint32_t>(d.size()));
    for (const auto& d : data) put_bytes(b, d);
    return progressive_block(0xCCC7, b);
}

struct RegionFields {
    std::uint8_t tile_size = 64;
    std::vector<std::array<std::uint16_t, 4>> rects{{0, 0, 64, 64}};
    std::vector<QuantRecord> quants{QuantRecord{}};
    std::vector<QualityRecord> quality{};
    std::uint8_t flags = 0;
    std::vector<ByteVec> tiles{};  // whole tile blocks
    std::int64_t num_tiles = -1;   // the count written, when not the list's size
};

inline ByteVec region_block(const RegionFields& r) {
    ByteVec b{r.tile_size};
    put_u16(b, static_cast<std::uint32_t>(r.rects.size()));
    b.push_back(static_cast<std::uint8_t>(r.quants.size()));
    b.push_back(static_cast<std::uint8_t>(r.quality.size()));
    b.push_back(r.flags);
    put_u16(b, static_cast<std::uint32_t>(r.num_tiles < 0 ? r.tiles.size() : r.num_tiles));
    std::size_t tile_bytes = 0;
    for (const auto& t : r.tiles) tile_bytes += t.size();
    put_u32(b, static_cast<std::uint32_t>(tile_bytes));
    for (const auto& rc : r.rects)
        for (auto v : rc) put_u16(b, v);
    for (const auto& q : r.quants) put_quant(b, q);
    for (const auto& q : r.quality) {
        b.push_back(q.quality);
        put_quant(b, q.y), put_quant(b, q.cb), put_quant(b, q.cr);
    }
    for (const auto& t : r.tiles) put_bytes(b, t);
    return progressive_block(0xCCC4, b);
}

inline ByteVec sync_block(std::uint32_t magic = 0xCACCACCA, std::uint16_t version = 0x0100) {
    ByteVec b;
    put_u32(b, magic), put_u16(b, version);
    return progressive_block(0xCCC0, b);
}
inline ByteVec frame_begin_block(std::uint32_t index = 0, std::uint16_t regions = 1) {
    ByteVec b;
    put_u32(b, index), put_u16(b, regions);
    return progressive_block(0xCCC1, b);
}
inline ByteVec frame_end_block() {
    return progressive_block(0xCCC2, {});
}
inline ByteVec context_block(std::uint8_t flags, std::uint16_t tile_size = 64) {
    ByteVec b{0};
    put_u16(b, tile_size), b.push_back(flags);
    return progressive_block(0xCCC3, b);
}

inline ByteVec concat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) put_bytes(out, p);
    return out;
}

}  // namespace tessel::testing
