// The error of every active-session operation: a static context, a kind and an optional boxed
// source. Display: "[" + context + "] " + the kind's text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "tessel/connector/error.hpp"
#include "tessel/core/error.hpp"

namespace tessel::session {

enum class ActiveSessionErrorKind : std::uint8_t { Pdu, Encode, Decode, Reason, General, Custom };

class SessionError : public core::detail::SourceHolder<SessionError> {
  public:
    SessionError(std::string_view context, ActiveSessionErrorKind kind, std::string reason = {})
        : context_(context), kind_(kind), reason_(std::move(reason)) {}

    [[nodiscard]] static SessionError pdu(std::string_view context, core::PduError e) {
        return SessionError{context, ActiveSessionErrorKind::Pdu}.with_source(std::move(e));
    }
    [[nodiscard]] static SessionError encode(std::string_view context, core::EncodeError e) {
        return SessionError{context, ActiveSessionErrorKind::Encode}.with_source(std::move(e));
    }
    [[nodiscard]] static SessionError decode(std::string_view context, core::DecodeError e) {
        return SessionError{context, ActiveSessionErrorKind::Decode}.with_source(std::move(e));
    }
    [[nodiscard]] static SessionError reason(std::string_view context, std::string text) {
        return SessionError{context, ActiveSessionErrorKind::Reason, std::move(text)};
    }
    [[nodiscard]] static SessionError general(std::string_view context) {
        return SessionError{context, ActiveSessionErrorKind::General};
    }
    [[nodiscard]] static SessionError custom(std::string_view context) {
        return SessionError{context, ActiveSessionErrorKind::Custom};
    }
    // Encode and Decode keep their kind; Credssp and Custom become Custom; Reason (its text
    // dropped), AccessDenied, General and Negotiation become General. Context and source stay.
    [[nodiscard]] static SessionError from(const connector::ConnectionError& e);

    [[nodiscard]] std::string_view context() const noexcept { return context_; }
    [[nodiscard]] ActiveSessionErrorKind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& reason_text() const noexcept { return reason_; }
    // "PDU error", "encode error", "decode error", "reason: {}", "general error", "custom error".
    [[nodiscard]] std::string kind_text() const;
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string to_string_alternate() const { return to_string() + caused_by(); }

  private:
    std::string_view context_;
    ActiveSessionErrorKind kind_;
    std::string reason_;
};

inline std::ostream& operator<<(std::ostream& os, const SessionError& e) {
    return os << e.to_string();
}

}  // namespace tessel::session
