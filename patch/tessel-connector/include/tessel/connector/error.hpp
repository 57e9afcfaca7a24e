// The error of every connector operation: a static context naming where it arose, a kind
// (some with a payload) and an optional boxed source. Display: "[" + context + "] " + the
// kind's text; the source is not part of the display text (see to_string_alternate).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tessel/core/error.hpp"

namespace tessel::connector {

// failureCode of an RDP_NEG_FAILURE.
struct FailureCode {
    std::uint32_t value = 0;
    bool operator==(const FailureCode&) const = default;
};

struct NegotiationFailure {
    FailureCode code;
    // Codes 1 to 6 have a sentence each; any other code prints
    // "unknown negotiation failure (code: 0x%08x)".
    [[nodiscard]] std::string to_string() const;
    // "NegotiationFailure(FailureCode(7))"
    [[nodiscard]] std::string debug_string() const;
    bool operator==(const NegotiationFailure&) const = default;
};

// The security provider's error of the CredSSP exchange, as text.
struct CredsspError {
    std::string message;
    [[nodiscard]] std::string to_string() const { return message; }
    bool operator==(const CredsspError&) const = default;
};

namespace kind {
struct Encode {
    core::EncodeError error;
};
struct Decode {
    core::DecodeError error;
};
struct Credssp {
    CredsspError error;
};
struct Reason {
    std::string text;
};
struct AccessDenied {};
struct General {};
struct Custom {};
struct Negotiation {
    NegotiationFailure failure;
};
}  // namespace kind

// In this order; the RDP client sessions tell AccessDenied, Credssp, Encode, Decode and
// Negotiation apart when they map errors for the user interface.
using ConnectionErrorKind =
    std::variant<kind::Encode, kind::Decode, kind::Credssp, kind::Reason, kind::AccessDenied,
                 kind::General, kind::Custom, kind::Negotiation>;

// "encode error", "decode error", "CredSSP", "reason: {text}", "access denied",
// "general error", "custom error", "negotiation failure: {failure}".
[[nodiscard]] std::string kind_text(const ConnectionErrorKind& kind);
// The variant's name: "Encode", "Decode", ..., "Negotiation".
[[nodiscard]] std::string_view kind_name(const ConnectionErrorKind& kind) noexcept;

class ConnectionError {
  public:
    // Built in place from one alternative of the kind (moving a whole variant makes g++ 12
    // warn about uninitialised members under the sanitizers).
    template <class K>
        requires std::is_constructible_v<ConnectionErrorKind, K>
    ConnectionError(std::string_view context, K kind)
        : context_(context), kind_(std::in_place_type<K>, std::move(kind)) {}

    // One builder per kind; `context` must be a static text.
    [[nodiscard]] static ConnectionError encode(std::string_view context, core::EncodeError e) {
        return {context, kind::Encode{std::move(e)}};
    }
    [[nodiscard]] static ConnectionError decode(std::string_view context, core::DecodeError e) {
        return {context, kind::Decode{std::move(e)}};
    }
    [[nodiscard]] static ConnectionError credssp(std::string_view context, CredsspError e) {
        return {context, kind::Credssp{std::move(e)}};
    }
    [[nodiscard]] static ConnectionError reason(std::string_view context, std::string text) {
        return {context, kind::Reason{std::move(text)}};
    }
    [[nodiscard]] static ConnectionError access_denied(std::string_view context) {
        return {context, kind::AccessDenied{}};
    }
    [[nodiscard]] static ConnectionError general(std::string_view context) {
        return {context, kind::General{}};
    }
    [[nodiscard]] static ConnectionError custom(std::string_view context) {
        return {context, kind::Custom{}};
    }
    [[nodiscard]] static ConnectionError negotiation(std::string_view context,
                                                     NegotiationFailure f) {
        return {context, kind::Negotiation{f}};
    }
    // The usual forms of the two wire-layer failures: context "encode error" / "decode error".
    [[nodiscard]] static ConnectionError from(core::EncodeError e) {
        return encode("encode error", std::move(e));
    }
    [[nodiscard]] static ConnectionError from(core::DecodeError e) {
        return decode("decode error", std::move(e));
    }

    [[nodiscard]] std::string_view context() const noexcept { return context_; }
    [[nodiscard]] const ConnectionErrorKind& kind() const noexcept { return kind_; }
    template <class K>
    [[nodiscard]] const K* kind_as() const noexcept {
        return std::get_if<K>(&kind_);
    }
    [[nodiscard]] const core::ErrorSource* source() const noexcept { return source_.get(); }
    template <class E>
    [[nodiscard]] const E* source_as() const noexcept {
        if (!source_ || source_->type() != typeid(E)) return nullptr;
        return static_cast<const E*>(source_->address());
    }
    // Attaches a boxed source (replacing any earlier one).
    template <class E>
    ConnectionError& set_source(E src) & {
        source_ = std::make_shared<core::detail::ErrorSourceOf<E>>(std::move(src));
        return *this;
    }
    template <class E>
    [[nodiscard]] ConnectionError&& with_source(E src) && {
        set_source(std::move(src));
        return std::move(*this);
    }

    // "[context] kind text"
    [[nodiscard]] std::string to_string() const;
    // The display text, then the payload's and the source's texts: "..., caused by: ...".
    [[nodiscard]] std::string to_string_alternate() const;
    // "Error { context: \"...\", kind: Reason(\"...\"), source: None }"
    [[nodiscard]] std::string debug_string() const;

    friend std::ostream& operator<<(std::ostream& os, const ConnectionError& e) {
        return os << e.to_string();
    }

  private:
    std::string_view context_;
    ConnectionErrorKind kind_;
    std::shared_ptr<const core::ErrorSource> source_;
};

}  // namespace tessel::connector
