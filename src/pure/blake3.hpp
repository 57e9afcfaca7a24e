// BLAKE3 in its plain hashing mode (no key, no derivation context), 32-byte output. The
// secret store derives its key with it; incremental so that callers can hash pieces without
// joining them into one copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvarin::util {

class Blake3 {
  public:
    static constexpr std::size_t kOutLen = 32;
    using Digest = std::array<std::uint8_t, kOutLen>;

    Blake3();
    ~Blake3();  // wipes the state: what was hashed may be key material
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything given so far; the hasher may be updated further afterwards.
    [[nodiscard]] Digest finalize() const;

    [[nodiscard]] static Digest hash(std::span<const std::uint8_t> bytes);

  private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_compressed = 0;
    };
    void add_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

    ChunkState chunk_;
    // Chaining values of completed subtrees; depth at most 54 for 2^64 bytes.
    std::array<std::array<std::uint32_t, 8>, 54> stack_{};
    std::size_t stack_len_ = 0;
};

}  // namespace tolvarin::util
