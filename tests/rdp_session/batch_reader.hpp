// Reads a frame-channel message back: the 8-byte little-endian sequence number and the tiles
// of the TileBatch behind it (only the fields the encoder writes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvarin::rdp::session::testing {

struct ReadTile {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

struct ReadBatch {
    std::uint64_t seq = 0;
    std::vector<ReadTile> tiles;
};

namespace detail {
inline std::optional<std::uint64_t> varint(std::span<const std::uint8_t>& in) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const std::uint8_t b = in.front();
        in = in.subspan(1);
        v |= std::uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}
}  // namespace detail

inline std::optional<ReadBatch> read_batch(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    ReadBatch batch;
    for (int i = 0; i < 8; ++i) batch.seq |= std::uint64_t{bytes[i]} << (8 * i);
    auto in = bytes.subspan(8);
    while (!in.empty()) {
        auto key = detail::varint(in);
        auto len = detail::varint(in);
        if (!key || *key != 0x0A || !len || *len > in.size()) return std::nullopt;
        auto body = in.first(*len);
        in = in.subspan(*len);
        ReadTile tile;
        while (!body.empty()) {
            auto k = detail::varint(body);
            if (!k) return std::nullopt;
            if (*k == 0x2A) {
                auto n = detail::varint(body);
                if (!n || *n > body.size()) return std::nullopt;
                tile.pixels.assign(body.begin(), body.begin() + static_cast<long>(*n));
                body = body.subspan(*n);
                continue;
            }
            auto v = detail::varint(body);
            if (!v) return std::nullopt;
            switch (*k) {
                case 0x08:
                    tile.x = static_cast<std::uint32_t>(*v);
                    break;
                case 0x10:
                    tile.y = static_cast<std::uint32_t>(*v);
                    break;
                case 0x18:
                    tile.width = static_cast<std::uint32_t>(*v);
                    break;
                case 0x20:
                    tile.height = static_cast<std::uint32_t>(*v);
                    break;
                default:
                    return std::nullopt;
            }
        }
        batch.tiles.push_back(std::move(tile));
    }
    return batch;
}

}  // namespace tolvarin::rdp::session::testing
