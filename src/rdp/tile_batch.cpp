// The hand-written protobuf encoder of tile batches and the frame prefix.
#include "rdp/tile_batch.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tolvarin::rdp {

namespace {
constexpr std::uint8_t KEY_TILES = 0x0A;
constexpr std::uint8_t KEY_X = 0x08;
constexpr std::uint8_t KEY_Y = 0x10;
constexpr std::uint8_t KEY_WIDTH = 0x18;
constexpr std::uint8_t KEY_HEIGHT = 0x20;
constexpr std::uint8_t KEY_PIXELS = 0x2A;
constexpr std::size_t SEQUENCE_BYTES = 8;
constexpr std::size_t MIN_SCRATCH = 65'536;

std::size_t field_len(std::uint32_t v) noexcept {
    return v == 0 ? 0 : 1 + protobuf::varint_len(v);
}

void put_field(std::uint8_t*& p, std::uint8_t key, std::uint64_t v) noexcept {
    *p++ = key;
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
}
void put_varint(std::uint8_t*& p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
}

void route_buffer(PixelBuffer&& b, BufferList& small) {
    const std::size_t c = b.capacity();
    if (c == 0) return;
    if (c <= SMALL_TILE_BYTES) {
        pixel_pool::release_small(std::move(b));
    } else if (c <= SESSION_SMALL_BYTES) {
        small.push(std::move(b));
    } else if (c <= LARGE_BUFFER_BYTES) {
        thread_frame_buffers::release(std::move(b));
    }
}
}  // namespace

void protobuf::write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::string protobuf::EncodeError::to_string() const {
    return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
           std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

std::size_t Tile::body_len() const noexcept {
    std::size_t n = field_len(x) + field_len(y) + field_len(width) + field_len(height);
    if (!pixels.empty()) n += 1 + protobuf::varint_len(pixels.size()) + pixels.size();
    return n;
}

void Tile::write_pixels(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.push_back(KEY_PIXELS);
    protobuf::write_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::expected<void, protobuf::EncodeError> TileBatch::encode_tiles(std::span<const Tile> tiles,
                                                                   std::vector<std::uint8_t>& out,
                                                                   std::uint64_t max_output) {
    std::uint64_t total = 0;
    for (const auto& t : tiles) {
        const std::size_t b = t.body_len();
        total += 1 + protobuf::varint_len(b) + b;
    }
    const std::uint64_t remaining = max_output > out.size() ? max_output - out.size() : 0;
    if (total > remaining) return std::unexpected(protobuf::EncodeError{total, remaining});

    // Reserve once, then append: the pixel bytes are copied once and never zero-filled first.
    out.reserve(out.size() + static_cast<std::size_t>(total));
    std::uint8_t head[64];
    for (const auto& t : tiles) {
        std::uint8_t* p = head;
        *p++ = KEY_TILES;
        put_varint(p, t.body_len());
        if (t.x) put_field(p, KEY_X, t.x);
        if (t.y) put_field(p, KEY_Y, t.y);
        if (t.width) put_field(p, KEY_WIDTH, t.width);
        if (t.height) put_field(p, KEY_HEIGHT, t.height);
        if (!t.pixels.empty()) put_field(p, KEY_PIXELS, t.pixels.size());
        out.insert(out.end(), head, p);
        out.insert(out.end(), t.pixels.begin(), t.pixels.end());
    }
    return {};
}

namespace {
// The thread's one returned frame (see recycle_frame).
thread_local std::vector<std::uint8_t> spare_frame;
}  // namespace

void recycle_frame(std::vector<std::uint8_t>&& frame) {
    std::vector<std::uint8_t> local = std::move(frame);
    if (local.capacity() > LARGE_BUFFER_BYTES) return;
    local.clear();
    spare_frame.swap(local);
}

std::size_t next_scratch_capacity(std::size_t n) noexcept {
    return std::min(std::max(MIN_SCRATCH, n + n / 4), LARGE_BUFFER_BYTES);
}

namespace tile_lists {
namespace {
struct Shared {
    std::mutex mutex;
    std::vector<std::vector<DecodedTile>> lists;
};
Shared& shared() {
    static Shared* s = new Shared;  // lives for the whole process, used until its very end
    return *s;
}
}  // namespace

std::vector<DecodedTile> take() {
    std::vector<DecodedTile> list;
    std::lock_guard lock(shared().mutex);
    auto& lists = shared().lists;
    if (!lists.empty()) {
        list = std::move(lists.back());
        lists.pop_back();
    }
    return list;
}

void release(std::vector<DecodedTile>&& list) {
    std::vector<DecodedTile> local = std::move(list);
    local.clear();
    if (local.capacity() == 0) return;
    std::lock_guard lock(shared().mutex);
    auto& lists = shared().lists;
    if (lists.capacity() < TILE_LISTS_MAX) lists.reserve(TILE_LISTS_MAX);
    if (lists.size() < TILE_LISTS_MAX) lists.push_back(std::move(local));
}

std::size_t held() {
    std::lock_guard lock(shared().mutex);
    return shared().lists.size();
}
}  // namespace tile_lists

std::expected<std::vector<std::uint8_t>, TileBatchError> encode_tile_batch(
    std::vector<DecodedTile> decoded, BufferList& small, std::vector<std::uint8_t>& scratch,
    std::uint64_t sequence, std::uint64_t max_output) {
    // The Tile list is the thread's own and keeps its allocation between frames; taken out
    // while in use, so a nested call would only allocate a list of its own.
    thread_local std::vector<Tile> reusable_tiles;
    std::vector<Tile> tiles = std::move(reusable_tiles);
    tiles.clear();
    tiles.reserve(decoded.size());
    for (auto& d : decoded) tiles.push_back({std::move(d.pixels), d.x, d.y, d.width, d.height});
    tile_lists::release(std::move(decoded));
    struct GiveBack {
        std::vector<Tile>& tiles;
        ~GiveBack() {
            tiles.clear();  // frees whatever pixel buffers were not routed to a pool
            reusable_tiles = std::move(tiles);
        }
    } give_back{tiles};

    scratch.clear();
    scratch.reserve(SEQUENCE_BYTES);
    for (std::size_t i = 0; i < SEQUENCE_BYTES; ++i)
        scratch.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));

    auto encoded = TileBatch::encode_tiles(tiles, scratch, max_output);
    if (!encoded) return std::unexpected(TileBatchError(core::ErrorSource(encoded.error())));
    for (auto& t : tiles) route_buffer(std::move(t.pixels), small);

    std::vector<std::uint8_t> frame;
    frame.swap(scratch);
    const std::size_t room = next_scratch_capacity(frame.size());
    if (spare_frame.capacity() >= room) {
        scratch.swap(spare_frame);
    } else {
        std::vector<std::uint8_t>{}.swap(spare_frame);
        scratch.reserve(room);
    }
    return frame;
}

}  // namespace tolvarin::rdp
