// The encode and decode interfaces of every RDP message type, with helpers that run them
// against a plain buffer, a WriteBuf or a byte view, and an owning box for messages handed
// to the channel layers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/write_buf.hpp"

namespace tessel::core {

// An encodable message: `encode` writes exactly `size()` bytes at the cursor's position and
// advances it (fails with NotEnoughBytes, writing nothing useful, when the room is short);
// `name` is a static text naming the message.
template <class T>
concept Encode = requires(const T& t, WriteCursor& dst) {
    { t.encode(dst) } -> std::same_as<std::expected<void, EncodeError>>;
    { t.size() } -> std::convertible_to<std::size_t>;
    { t.name() } -> std::convertible_to<std::string_view>;
};

// A decodable message: `T::decode` reads one value from the cursor and advances past it.
template <class T>
concept Decode = requires(ReadCursor& src) {
    { T::decode(src) } -> std::same_as<std::expected<T, DecodeError>>;
};

// Encodes into `dst` (at its start); returns the number of bytes written.
template <Encode T>
[[nodiscard]] std::expected<std::size_t, EncodeError> encode(const T& value, MutBytes dst) {
    WriteCursor cur{dst};
    if (auto r = value.encode(cur); !r) return std::unexpected(std::move(r).error());
    return cur.pos();
}

// Appends the encoding to a WriteBuf; returns the number of bytes written. On failure the
// filled part is unchanged.
template <Encode T>
[[nodiscard]] std::expected<std::size_t, EncodeError> encode_buf(const T& value, WriteBuf& buf) {
    const std::size_t n = value.size();
    auto region = buf.unfilled_to(n);
    if (!region) return std::unexpected(std::move(region).error());
    WriteCursor cur{*region};
    if (auto r = value.encode(cur); !r) return std::unexpected(std::move(r).error());
    buf.advance(cur.pos());
    return cur.pos();
}

// Encodes into a new vector of exactly size() bytes.
template <Encode T>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodeError> encode_vec(const T& value) {
    std::vector<std::uint8_t> out(value.size());
    WriteCursor cur{out};
    if (auto r = value.encode(cur); !r) return std::unexpected(std::move(r).error());
    out.resize(cur.pos());
    return out;
}

// Decodes one value from the start of `bytes`; trailing bytes are left to the caller.
template <Decode T>
[[nodiscard]] std::expected<T, DecodeError> decode(Bytes bytes) {
    ReadCursor cur{bytes};
    return T::decode(cur);
}

// Owning, type-erased encodable message (a message queued for a static or dynamic channel).
class EncodeBox {
  public:
    // The message is moved (or copied) once, into the box: messages are sizeable variants,
    // and a drive listing boxes one per entry.
    template <class T>
        requires Encode<std::remove_cvref_t<T>> &&
                 (!std::same_as<std::remove_cvref_t<T>, EncodeBox>)
    explicit EncodeBox(T&& value)
        : impl_(std::make_unique<Impl<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}

    [[nodiscard]] std::expected<void, EncodeError> encode(WriteCursor& dst) const {
        return impl_->encode(dst);
    }
    [[nodiscard]] std::size_t size() const { return impl_->size(); }
    [[nodiscard]] std::string_view name() const { return impl_->name(); }
    // The boxed message as its concrete type, or null.
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        auto* p = dynamic_cast<const Impl<T>*>(impl_.get());
        return p ? &p->value : nullptr;
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual std::expected<void, EncodeError> encode(WriteCursor& dst) const = 0;
        virtual std::size_t size() const = 0;
        virtual std::string_view name() const = 0;
    };
    template <class T>
    struct Impl final : Base {
        template <class U>
        explicit Impl(U&& v) : value(std::forward<U>(v)) {}
        std::expected<void, EncodeError> encode(WriteCursor& dst) const override {
            return value.encode(dst);
        }
        std::size_t size() const override { return value.size(); }
        std::string_view name() const override { return value.name(); }
        T value;
    };
    std::unique_ptr<Base> impl_;
};

// Narrows a count or length to its wire field type; a value that does not fit is an
// InvalidField "too many elements" with an IntConversionError as source.
template <std::unsigned_integral To, std::integral From>
[[nodiscard]] std::expected<To, EncodeError> cast_length(std::string_view context,
                                                         std::string_view field, From value) {
    if (!std::in_range<To>(value)) {
        return std::unexpected(EncodeError::invalid_field(context, field, "too many elements")
                                   .with_source(IntConversionError{}));
    }
    return static_cast<To>(value);
}

}  // namespace tessel::core
