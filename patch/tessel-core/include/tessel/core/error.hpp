// Protocol error values of the RDP stack: a kind, a static context text naming the failing
// step, and an optional boxed source error. Display texts are built here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace tessel::core {

// Type-erased source error: anything with a display text. Shared so that errors stay
// copyable; a source is never mutated after it is attached.
class ErrorSource {
  public:
    virtual ~ErrorSource() = default;
    [[nodiscard]] virtual std::string display() const = 0;
    [[nodiscard]] virtual std::string display_alternate() const = 0;
    [[nodiscard]] virtual const std::type_info& type() const noexcept = 0;
    [[nodiscard]] virtual const void* address() const noexcept = 0;
};

// A failed integer conversion (a count or length that does not fit its wire field).
struct IntConversionError {
    [[nodiscard]] std::string to_string() const {
        return "out of range integral type conversion attempted";
    }
};

namespace detail {
template <class E>
concept HasMemberToString = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasAlternate = requires(const E& e) {
    { e.to_string_alternate() } -> std::convertible_to<std::string>;
};

template <class E>
class ErrorSourceOf final : public ErrorSource {
  public:
    explicit ErrorSourceOf(E value) : value_(std::move(value)) {}
    std::string display() const override {
        if constexpr (HasMemberToString<E>) {
            return value_.to_string();
        } else {
            return std::string(value_);
        }
    }
    std::string display_alternate() const override {
        if constexpr (HasAlternate<E>) {
            return value_.to_string_alternate();
        } else {
            return display();
        }
    }
    const std::type_info& type() const noexcept override { return typeid(E); }
    const void* address() const noexcept override { return &value_; }

  private:
    E value_;
};
// Source handling shared by the error types: an optional, shared, immutable boxed source.
template <class Derived>
class SourceHolder {
  public:
    [[nodiscard]] const ErrorSource* source() const noexcept { return source_.get(); }
    // The source as its concrete type, or null when absent or of another type.
    template <class E>
    [[nodiscard]] const E* source_as() const noexcept {
        if (!source_ || source_->type() != typeid(E)) return nullptr;
        return static_cast<const E*>(source_->address());
    }
    // Attaches `src` as the boxed source, replacing (and dropping) any earlier source.
    template <class E>
    Derived& set_source(E src) & {
        source_ = std::make_shared<ErrorSourceOf<E>>(std::move(src));
        return static_cast<Derived&>(*this);
    }
    template <class E>
    [[nodiscard]] Derived&& with_source(E src) && {
        set_source(std::move(src));
        return static_cast<Derived&&>(*this);
    }

  protected:
    // ", caused by: " and the source's alternate text, or nothing.
    [[nodiscard]] std::string caused_by() const {
        return source_ ? ", caused by: " + source_->display_alternate() : std::string{};
    }

  private:
    std::shared_ptr<const ErrorSource> source_;
};
}  // namespace detail

// Kinds shared by decode and encode errors. Texts are static literals (field names, reasons,
// descriptions); only an unsupported value carries an owned text.
struct NotEnoughBytes {
    std::size_t received;  // bytes still available (decode) or room left (encode)
    std::size_t expected;  // bytes the step needs
    bool operator==(const NotEnoughBytes&) const = default;
};
struct InvalidField {
    std::string_view field;
    std::string_view reason;
    bool operator==(const InvalidField&) const = default;
};
struct UnexpectedMessageType {
    std::uint32_t got;
    bool operator==(const UnexpectedMessageType&) const = default;
};
struct UnsupportedVersion {
    std::uint32_t got;
    bool operator==(const UnsupportedVersion&) const = default;
};
struct UnsupportedValue {
    std::string_view name;
    std::string value;
    bool operator==(const UnsupportedValue&) const = default;
};
struct Other {
    std::string_view description;
    bool operator==(const Other&) const = default;
};

using ErrorKind = std::variant<NotEnoughBytes, InvalidField, UnexpectedMessageType,
                               UnsupportedVersion, UnsupportedValue, Other>;

// The kind's text, without the context:
//   NotEnoughBytes        "not enough bytes provided to decode: received {} bytes, expected {}
//   bytes" InvalidField          "invalid `{field}`: {reason}" UnexpectedMessageType "invalid
//   message type ({got})" UnsupportedVersion    "unsupported version ({got})" UnsupportedValue
//   "unsupported {name} ({value})" Other                 "other ({description})"
[[nodiscard]] std::string kind_text(const ErrorKind& kind);

// Shared body of DecodeError and EncodeError; the tag keeps the two apart as types.
template <class Tag>
class BasicError : public detail::SourceHolder<BasicError<Tag>> {
  public:
    BasicError(std::string_view context, ErrorKind kind)
        : context_(context), kind_(std::move(kind)) {}

    // One builder per kind, so every message of a kind has the same shape. `context`, `field`,
    // `reason`, `name` and `description` must be static texts (string literals).
    [[nodiscard]] static BasicError not_enough_bytes(std::string_view context, std::size_t received,
                                                     std::size_t expected) {
        return {context, NotEnoughBytes{received, expected}};
    }
    [[nodiscard]] static BasicError invalid_field(std::string_view context, std::string_view field,
                                                  std::string_view reason) {
        return {context, InvalidField{field, reason}};
    }
    [[nodiscard]] static BasicError unexpected_message_type(std::string_view context,
                                                            std::uint32_t got) {
        return {context, UnexpectedMessageType{got}};
    }
    [[nodiscard]] static BasicError unsupported_version(std::string_view context,
                                                        std::uint32_t got) {
        return {context, UnsupportedVersion{got}};
    }
    [[nodiscard]] static BasicError unsupported_value(std::string_view context,
                                                      std::string_view name, std::string value) {
        return {context, UnsupportedValue{name, std::move(value)}};
    }
    [[nodiscard]] static BasicError other(std::string_view context, std::string_view description) {
        return {context, Other{description}};
    }

    [[nodiscard]] std::string_view context() const noexcept { return context_; }
    [[nodiscard]] const ErrorKind& kind() const noexcept { return kind_; }
    template <class K>
    [[nodiscard]] const K* kind_as() const noexcept {
        return std::get_if<K>(&kind_);
    }
    // "[context] kind text"
    [[nodiscard]] std::string to_string() const {
        std::string out;
        out.reserve(context_.size() + 48);
        out += '[';
        out += context_;
        out += "] ";
        out += kind_text(kind_);
        return out;
    }
    // The display text followed by every source in turn: "..., caused by: ...".
    [[nodiscard]] std::string to_string_alternate() const {
        return to_string() + this->caused_by();
    }

    friend std::ostream& operator<<(std::ostream& os, const BasicError& e) {
        return os << e.to_string();
    }

  private:
    std::string_view context_;
    ErrorKind kind_;
};

struct DecodeTag {};
struct EncodeTag {};
using DecodeError = BasicError<DecodeTag>;
using EncodeError = BasicError<EncodeTag>;

// Error of channel processors and their backends.
struct PduEncode {
    bool operator==(const PduEncode&) const = default;
};
struct PduDecode {
    bool operator==(const PduDecode&) const = default;
};
struct PduOther {
    std::string_view description;
    bool operator==(const PduOther&) const = default;
};
using PduErrorKind = std::variant<PduEncode, PduDecode, PduOther>;

class PduError : public detail::SourceHolder<PduError> {
  public:
    PduError(std::string_view context, PduErrorKind kind)
        : context_(context), kind_(std::move(kind)) {}

    // Builders: a message that did not decode / could not be encoded (the inner error is the
    // source), or a refused operation with a static description.
    [[nodiscard]] static PduError decode(std::string_view context, DecodeError source) {
        PduError e{context, PduDecode{}};
        e.set_source(std::move(source));
        return e;
    }
    [[nodiscard]] static PduError encode(std::string_view context, EncodeError source) {
        PduError e{context, PduEncode{}};
        e.set_source(std::move(source));
        return e;
    }
    [[nodiscard]] static PduError other(std::string_view context, std::string_view description) {
        return {context, PduOther{description}};
    }

    [[nodiscard]] std::string_view context() const noexcept { return context_; }
    [[nodiscard]] const PduErrorKind& kind() const noexcept { return kind_; }
    // "[context] encode error" / "[context] decode error" / "[context] other ({description})"
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string to_string_alternate() const;
    friend std::ostream& operator<<(std::ostream& os, const PduError& e) {
        return os << e.to_string();
    }

  private:
    std::string_view context_;
    PduErrorKind kind_;
};

// Free form of with_source for any of the error types above.
template <class Err, class Src>
[[nodiscard]] Err with_source(Err err, Src src) {
    err.set_source(std::move(src));
    return err;
}

}  // namespace tessel::core
