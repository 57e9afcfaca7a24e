// Internal: the in-memory stream object and the registry of keys, and the FreeType stream that
// reads through them.
#pragma once

#include <atomic>
#include <cstdint>

#include "glyphor/font_file.hpp"

using FT_Stream = struct FT_StreamRec_*;

namespace glyphor {

// The bytes of one in-memory font file and its reference count. Created with one reference
// (adopted by the StreamRef that register_font_bytes hands out).
class BytesFontStream {
  public:
    // Registers new bytes under the next key.
    [[nodiscard]] static StreamRef create(SharedBytes data);
    // The registered stream of `key` with one more reference, or none.
    [[nodiscard]] static StreamRef lookup(std::uint64_t key);

    void add_ref() { count_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last removes the key from the registry and frees the stream.
    void release();

    [[nodiscard]] std::uint64_t key() const { return key_; }
    [[nodiscard]] std::uint64_t use_count() const { return count_.load(); }
    [[nodiscard]] const std::vector<std::uint8_t>& data() const { return *data_; }

  private:
    BytesFontStream(SharedBytes data, std::uint64_t key) : data_(std::move(data)), key_(key) {}
    SharedBytes data_;
    std::atomic<std::uint64_t> count_{1};
    std::uint64_t key_;
};

// A FreeType stream that reads `ref`'s bytes through read_fragment and holds its own reference.
// FreeType closes it when the face opened on it is done (or its opening fails); closing frees it.
[[nodiscard]] FT_Stream make_freetype_stream(const StreamRef& ref);

}  // namespace glyphor
