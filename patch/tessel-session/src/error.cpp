// Session error texts and the conversion from connector errors.
#include "tessel/session/error.hpp"

#include <variant>

namespace tessel::session {

std::string SessionError::kind_text() const {
    switch (kind_) {
        case ActiveSessionErrorKind::Pdu:
            return "PDU error";
        case ActiveSessionErrorKind::Encode:
            return "encode error";
        case ActiveSessionErrorKind::Decode:
            return "decode error";
        case ActiveSessionErrorKind::Reason:
            return "reason: " + reason_;
        case ActiveSessionErrorKind::General:
            return "general error";
        case ActiveSessionErrorKind::Custom:
            return "custom error";
    }
    return "error";
}

std::string SessionError::to_string() const {
    return "[" + std::string{context_} + "] " + kind_text();
}

SessionError SessionError::from(const connector::ConnectionError& e) {
    namespace k = connector::kind;
    SessionError out{e.context(), ActiveSessionErrorKind::General};
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, k::Encode>) {
                out = SessionError::encode(e.context(), v.error);
            } else if constexpr (std::is_same_v<T, k::Decode>) {
                out = SessionError::decode(e.context(), v.error);
            } else if constexpr (std::is_same_v<T, k::Credssp> || std::is_same_v<T, k::Custom>) {
                out = SessionError{e.context(), ActiveSessionErrorKind::Custom};
            }
        },
        e.kind());
    if (out.source() == nullptr && e.source() != nullptr) {
        out.set_source(e);
    }
    return out;
}

}  // namespace tessel::session
