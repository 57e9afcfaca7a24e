// Byte cursors over a received frame (ReadCursor) and over caller-provided output space
// (WriteCursor). Reads and writes come in two forms:
//  - `read_*` / `write_*`: the caller has already checked the room (`ensure_*` or `len()`);
//    running past the end is a bug and ends the process.
//  - `try_read_*` / `try_write_*`: check first; on failure nothing is consumed and a
//    NotEnoughBytes error names the caller's context.
// Multi-byte values are little-endian unless the name ends in `_be`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>

#include "tessel/core/error.hpp"

namespace tessel::core {

namespace detail {
// A broken caller contract (unchecked read or write past the end); never reached by input.
[[noreturn]] void cursor_overrun(const char* what, std::size_t pos, std::size_t need,
                                 std::size_t total) noexcept;
}  // namespace detail

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Read-only cursor over a byte view. The cursor does not own the bytes: views it hands out
// stay valid as long as the underlying buffer does.
class ReadCursor {
  public:
    constexpr ReadCursor() noexcept = default;
    constexpr explicit ReadCursor(Bytes bytes) noexcept : data_(bytes) {}

    [[nodiscard]] constexpr std::size_t pos() const noexcept { return pos_; }
    // Bytes remaining after the position.
    [[nodiscard]] constexpr std::size_t len() const noexcept { return data_.size() - pos_; }
    [[nodiscard]] constexpr bool is_empty() const noexcept { return len() == 0; }
    [[nodiscard]] constexpr Bytes remaining() const noexcept { return data_.subspan(pos_); }
    [[nodiscard]] constexpr Bytes inner() const noexcept { return data_; }
    // Bytes already read.
    [[nodiscard]] constexpr Bytes consumed() const noexcept { return data_.first(pos_); }

    // Fails with NotEnoughBytes{len(), n} in `context` when fewer than n bytes remain.
    [[nodiscard]] std::expected<void, DecodeError> ensure(std::string_view context,
                                                          std::size_t n) const {
        if (len() < n) return std::unexpected(DecodeError::not_enough_bytes(context, len(), n));
        return {};
    }

    // Unchecked reads (see the file comment).
    std::uint8_t read_u8() noexcept { return *take(1, "read_u8"); }
    std::int8_t read_i8() noexcept { return static_cast<std::int8_t>(read_u8()); }
    std::uint16_t read_u16() noexcept { return le<std::uint16_t>(take(2, "read_u16")); }
    std::uint16_t read_u16_be() noexcept { return be<std::uint16_t>(take(2, "read_u16_be")); }
    std::int16_t read_i16() noexcept { return static_cast<std::int16_t>(read_u16()); }
    std::uint32_t read_u32() noexcept { return le<std::uint32_t>(take(4, "read_u32")); }
    std::uint32_t read_u32_be() noexcept { return be<std::uint32_t>(take(4, "read_u32_be")); }
    std::int32_t read_i32() noexcept { return static_cast<std::int32_t>(read_u32()); }
    std::uint64_t read_u64() noexcept { return le<std::uint64_t>(take(8, "read_u64")); }
    std::uint64_t read_u64_be() noexcept { return be<std::uint64_t>(take(8, "read_u64_be")); }
    std::int64_t read_i64() noexcept { return static_cast<std::int64_t>(read_u64()); }
    // A view of the next n bytes (valid while the buffer is).
    Bytes read_slice(std::size_t n) noexcept { return {take(n, "read_slice"), n}; }
    template <std::size_t N>
    std::array<std::uint8_t, N> read_array() noexcept {
        std::array<std::uint8_t, N> out{};
        std::memcpy(out.data(), take(N, "read_array"), N);
        return out;
    }
    // Everything left, as a view; the cursor ends empty.
    Bytes read_remaining() noexcept { return read_slice(len()); }
    void advance(std::size_t n) noexcept { (void)take(n, "advance"); }
    void rewind(std::size_t n) noexcept {
        if (n > pos_) detail::cursor_overrun("rewind", pos_, n, data_.size());
        pos_ -= n;
    }
    // Peeks never move the position.
    [[nodiscard]] std::uint8_t peek_u8() const noexcept { return *at(0, 1, "peek_u8"); }
    [[nodiscard]] std::uint16_t peek_u16() const noexcept {
        return le<std::uint16_t>(at(0, 2, "peek_u16"));
    }
    [[nodiscard]] std::uint16_t peek_u16_be() const noexcept {
        return be<std::uint16_t>(at(0, 2, "peek_u16_be"));
    }
    [[nodiscard]] std::uint32_t peek_u32() const noexcept {
        return le<std::uint32_t>(at(0, 4, "peek_u32"));
    }
    [[nodiscard]] Bytes peek_slice(std::size_t n) const noexcept {
        return {at(0, n, "peek_slice"), n};
    }

    // Splits off the next n bytes as a cursor of their own (for a length-prefixed structure)
    // and advances this cursor past them.
    ReadCursor split(std::size_t n) noexcept { return ReadCursor{read_slice(n)}; }

    // Checked reads: on failure, nothing is consumed.
    [[nodiscard]] std::expected<std::uint8_t, DecodeError> try_read_u8(std::string_view ctx) {
        if (auto r = ensure(ctx, 1); !r) return std::unexpected(std::move(r).error());
        return read_u8();
    }
    [[nodiscard]] std::expected<std::uint16_t, DecodeError> try_read_u16(std::string_view ctx) {
        if (auto r = ensure(ctx, 2); !r) return std::unexpected(std::move(r).error());
        return read_u16();
    }
    [[nodiscard]] std::expected<std::uint16_t, DecodeError> try_read_u16_be(std::string_view ctx) {
        if (auto r = ensure(ctx, 2); !r) return std::unexpected(std::move(r).error());
        return read_u16_be();
    }
    [[nodiscard]] std::expected<std::uint32_t, DecodeError> try_read_u32(std::string_view ctx) {
        if (auto r = ensure(ctx, 4); !r) return std::unexpected(std::move(r).error());
        return read_u32();
    }
    [[nodiscard]] std::expected<std::uint32_t, DecodeError> try_read_u32_be(std::string_view ctx) {
        if (auto r = ensure(ctx, 4); !r) return std::unexpected(std::move(r).error());
        return read_u32_be();
    }
    [[nodiscard]] std::expected<std::uint64_t, DecodeError> try_read_u64(std::string_view ctx) {
        if (auto r = ensure(ctx, 8); !r) return std::unexpected(std::move(r).error());
        return read_u64();
    }
    [[nodiscard]] std::expected<Bytes, DecodeError> try_read_slice(std::string_view ctx,
                                                                   std::size_t n) {
        if (auto r = ensure(ctx, n); !r) return std::unexpected(std::move(r).error());
        return read_slice(n);
    }
    [[nodiscard]] std::expected<ReadCursor, DecodeError> try_split(std::string_view ctx,
                                                                   std::size_t n) {
        if (auto r = ensure(ctx, n); !r) return std::unexpected(std::move(r).error());
        return split(n);
    }

  private:
    template <class T>
    static constexpr T le(const std::uint8_t* p) noexcept {
        T v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
        return v;
    }
    template <class T>
    static constexpr T be(const std::uint8_t* p) noexcept {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
        return v;
    }
    const std::uint8_t* at(std::size_t off, std::size_t n, const char* what) const noexcept {
        if (len() < off || len() - off < n) detail::cursor_overrun(what, pos_, n, data_.size());
        return data_.data() + pos_ + off;
    }
    const std::uint8_t* take(std::size_t n, const char* what) noexcept {
        const std::uint8_t* p = at(0, n, what);
        pos_ += n;
        return p;
    }

    Bytes data_{};
    std::size_t pos_ = 0;
};

// Cursor over output space of fixed length that the caller provides (see WriteBuf for a
// growable one). The cursor does not own the space.
class WriteCursor {
  public:
    constexpr explicit WriteCursor(MutBytes space) noexcept : data_(space) {}

    [[nodiscard]] constexpr std::size_t pos() const noexcept { return pos_; }
    // Room left after the position.
    [[nodiscard]] constexpr std::size_t len() const noexcept { return data_.size() - pos_; }
    [[nodiscard]] constexpr bool is_full() const noexcept { return len() == 0; }
    // The bytes written so far.
    [[nodiscard]] constexpr Bytes filled() const noexcept { return data_.first(pos_); }
    [[nodiscard]] constexpr MutBytes inner() noexcept { return data_; }

    // Fails with NotEnoughBytes{len(), n} in `context` when the room is below n.
    [[nodiscard]] std::expected<void, EncodeError> ensure(std::string_view context,
                                                          std::size_t n) const {
        if (len() < n) return std::unexpected(EncodeError::not_enough_bytes(context, len(), n));
        return {};
    }

    // Unchecked writes (see the file comment).
    void write_u8(std::uint8_t v) noexcept { *take(1, "write_u8") = v; }
    void write_i8(std::int8_t v) noexcept { write_u8(static_cast<std::uint8_t>(v)); }
    void write_u16(std::uint16_t v) noexcept { le(take(2, "write_u16"), v); }
    void write_u16_be(std::uint16_t v) noexcept { be(take(2, "write_u16_be"), v); }
    void write_i16(std::int16_t v) noexcept { write_u16(static_cast<std::uint16_t>(v)); }
    void write_u32(std::uint32_t v) noexcept { le(take(4, "write_u32"), v); }
    void write_u32_be(std::uint32_t v) noexcept { be(take(4, "write_u32_be"), v); }
    void write_i32(std::int32_t v) noexcept { write_u32(static_cast<std::uint32_t>(v)); }
    void write_u64(std::uint64_t v) noexcept { le(take(8, "write_u64"), v); }
    void write_u64_be(std::uint64_t v) noexcept { be(take(8, "write_u64_be"), v); }
    void write_i64(std::int64_t v) noexcept { write_u64(static_cast<std::uint64_t>(v)); }
    void write_slice(Bytes bytes) noexcept {
        if (bytes.empty()) return;
        std::memcpy(take(bytes.size(), "write_slice"), bytes.data(), bytes.size());
    }
    template <std::size_t N>
    void write_array(const std::array<std::uint8_t, N>& a) noexcept {
        write_slice(Bytes{a});
    }
    // n zero bytes.
    void write_zeros(std::size_t n) noexcept {
        if (n == 0) return;
        std::memset(take(n, "write_zeros"), 0, n);
    }
    void advance(std::size_t n) noexcept { (void)take(n, "advance"); }

    // Checked writes: on failure nothing is written.
    [[nodiscard]] std::expected<void, EncodeError> try_write_u8(std::string_view ctx,
                                                                std::uint8_t v) {
        if (auto r = ensure(ctx, 1); !r) return r;
        write_u8(v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_u16(std::string_view ctx,
                                                                 std::uint16_t v) {
        if (auto r = ensure(ctx, 2); !r) return r;
        write_u16(v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_u16_be(std::string_view ctx,
                                                                    std::uint16_t v) {
        if (auto r = ensure(ctx, 2); !r) return r;
        write_u16_be(v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_u32(std::string_view ctx,
                                                                 std::uint32_t v) {
        if (auto r = ensure(ctx, 4); !r) return r;
        write_u32(v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_u32_be(std::string_view ctx,
                                                                    std::uint32_t v) {
        if (auto r = ensure(ctx, 4); !r) return r;
        write_u32_be(v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_u64(std::string_view ctx,
                                                                 std::uint64_t v) {
        if (auto r = ensure(ctx, 8); !r) return r;
        write_u64(v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_slice(std::string_view ctx,
                                                                   Bytes bytes) {
        if (auto r = ensure(ctx, bytes.size()); !r) return r;
        write_slice(bytes);
        return {};
    }
    // Fills in a field already passed over (a length known only at the end). `offset` is
    // from the start of the cursor's space and the field must lie within what was written.
    [[nodiscard]] std::expected<void, EncodeError> try_write_u16_be_at(std::string_view ctx,
                                                                       std::size_t offset,
                                                                       std::uint16_t v) {
        if (offset > pos_ || pos_ - offset < 2) {
            return std::unexpected(
                EncodeError::not_enough_bytes(ctx, offset > pos_ ? 0 : pos_ - offset, 2));
        }
        be(data_.data() + offset, v);
        return {};
    }
    [[nodiscard]] std::expected<void, EncodeError> try_write_u16_at(std::string_view ctx,
                                                                    std::size_t offset,
                                                                    std::uint16_t v) {
        if (offset > pos_ || pos_ - offset < 2) {
            return std::unexpected(
                EncodeError::not_enough_bytes(ctx, offset > pos_ ? 0 : pos_ - offset, 2));
        }
        le(data_.data() + offset, v);
        return {};
    }

  private:
    template <class T>
    static constexpr void le(std::uint8_t* p, T v) noexcept {
        for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    template <class T>
    static constexpr void be(std::uint8_t* p, T v) noexcept {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            p[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint8_t* take(std::size_t n, const char* what) noexcept {
        if (len() < n) detail::cursor_overrun(what, pos_, n, data_.size());
        std::uint8_t* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }

    MutBytes data_;
    std::size_t pos_ = 0;
};

// Writes n zero bytes at the cursor's position (NotEnoughBytes in "write_padding" when the
// room is short; nothing written then).
[[nodiscard]] std::expected<void, EncodeError> write_padding(WriteCursor& dst, std::size_t n);

// Skips n bytes of padding (NotEnoughBytes in "read_padding" when short).
[[nodiscard]] std::expected<void, DecodeError> read_padding(ReadCursor& src, std::size_t n);

}  // namespace tessel::core
