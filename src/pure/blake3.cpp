// BLAKE3 hashing: the portable reference structure (chunk states merged on a stack of
// subtree chaining values), one compression function, no SIMD.
#include "pure/blake3.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace tolvarin::util {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                      1, 11, 12, 5,  9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

inline void g(std::array<std::uint32_t, 16>& s, std::size_t a, std::size_t b, std::size_t c,
              std::size_t d, std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& block_words,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
    std::array<std::uint32_t, 16> s = {cv[0],
                                       cv[1],
                                       cv[2],
                                       cv[3],
                                       cv[4],
                                       cv[5],
                                       cv[6],
                                       cv[7],
                                       kIv[0],
                                       kIv[1],
                                       kIv[2],
                                       kIv[3],
                                       static_cast<std::uint32_t>(counter),
                                       static_cast<std::uint32_t>(counter >> 32),
                                       block_len,
                                       flags};
    std::array<std::uint32_t, 16> m = block_words;
    for (int round = 0; round < 7; ++round) {
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            std::array<std::uint32_t, 16> permuted;
            for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
            m = permuted;
        }
    }
    for (std::size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

std::array<std::uint32_t, 16> words_of(const std::array<std::uint8_t, 64>& block) {
    std::array<std::uint32_t, 16> w;
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    return w;
}

std::array<std::uint32_t, 8> first8(const std::array<std::uint32_t, 16>& s) {
    std::array<std::uint32_t, 8> out;
    std::copy_n(s.begin(), 8, out.begin());
    return out;
}

// The inputs of one compression that has not been run yet: the root flag is decided last.
struct Output {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint32_t, 16> block_words;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    [[nodiscard]] std::array<std::uint32_t, 8> chaining_value() const {
        return first8(compress(cv, block_words, counter, block_len, flags));
    }
};

Output parent_output(const std::array<std::uint32_t, 8>& left,
                     const std::array<std::uint32_t, 8>& right) {
    Output o{kIv, {}, 0, kBlockLen, kParent};
    std::copy(left.begin(), left.end(), o.block_words.begin());
    std::copy(right.begin(), right.end(), o.block_words.begin() + 8);
    return o;
}

}  // namespace

Blake3::Blake3() {
    chunk_.cv = kIv;
}

Blake3::~Blake3() {
    OPENSSL_cleanse(&chunk_, sizeof chunk_);
    OPENSSL_cleanse(stack_.data(), sizeof stack_);
}

void Blake3::add_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(stack_[--stack_len_], cv).chaining_value();
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t chunk_used =
            std::size_t{chunk_.blocks_compressed} * kBlockLen + chunk_.block_len;
        if (chunk_used == kChunkLen) {
            // The chunk is full and more input follows: it is not the root, so finish it.
            const std::uint32_t flags =
                kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
            const auto cv = first8(compress(chunk_.cv, words_of(chunk_.block), chunk_.counter,
                                            chunk_.block_len, flags));
            const std::uint64_t next = chunk_.counter + 1;
            add_chunk_cv(cv, next);
            chunk_ = ChunkState{};
            chunk_.cv = kIv;
            chunk_.counter = next;
            continue;
        }
        if (chunk_.block_len == kBlockLen) {
            // A full block is compressed only once more input shows it is not the chunk's last.
            const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
            chunk_.cv = first8(
                compress(chunk_.cv, words_of(chunk_.block), chunk_.counter, kBlockLen, flags));
            ++chunk_.blocks_compressed;
            chunk_.block.fill(0);
            chunk_.block_len = 0;
        }
        const std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, bytes.size());
        std::memcpy(chunk_.block.data() + chunk_.block_len, bytes.data(), take);
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        bytes = bytes.subspan(take);
    }
}

void Blake3::update(std::string_view bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()));
}

Blake3::Digest Blake3::finalize() const {
    Output out{chunk_.cv, words_of(chunk_.block), chunk_.counter, chunk_.block_len,
               kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
    for (std::size_t i = stack_len_; i > 0; --i)
        out = parent_output(stack_[i - 1], out.chaining_value());
    const auto s = compress(out.cv, out.block_words, out.counter, out.block_len, out.flags | kRoot);
    Digest d;
    for (std::size_t i = 0; i < 8; ++i) {
        d[4 * i] = static_cast<std::uint8_t>(s[i]);
        d[4 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
        d[4 * i + 2] = static_cast<std::uint8_t>(s[i] >> 16);
        d[4 * i + 3] = static_cast<std::uint8_t>(s[i] >> 24);
    }
    return d;
}

Blake3::Digest Blake3::hash(std::span<const std::uint8_t> bytes) {
    Blake3 h;
    h.update(bytes);
    return h.finalize();
}

}  // namespace tolvarin::util
