// Display texts of the protocol error kinds.
#include "tessel/core/error.hpp"

#include <type_traits>

namespace tessel::core {

namespace {
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::string kind_text(const ErrorKind& kind) {
    return std::visit(
        Overloaded{
            [](const NotEnoughBytes& k) {
                return "not enough bytes provided to decode: received " +
                       std::to_string(k.received) + " bytes, expected " +
                       std::to_string(k.expected) + " bytes";
            },
            [](const InvalidField& k) {
                return "invalid `" + std::string(k.field) + "`: " + std::string(k.reason);
            },
            [](const UnexpectedMessageType& k) {
                return "invalid message type (" + std::to_string(k.got) + ")";
            },
            [](const UnsupportedVersion& k) {
                return "unsupported version (" + std::to_string(k.got) + ")";
            },
            [](const UnsupportedValue& k) {
                return "unsupported " + std::string(k.name) + " (" + k.value + ")";
            },
            [](const Other& k) { return "other (" + std::string(k.description) + ")"; },
        },
        kind);
}

std::string PduError::to_string() const {
    std::string out = "[" + std::string(context_) + "] ";
    if (std::holds_alternative<PduEncode>(kind_)) {
        out += "encode error";
    } else if (std::holds_alternative<PduDecode>(kind_)) {
        out += "decode error";
    } else {
        out += "other (" + std::string(std::get<PduOther>(kind_).description) + ")";
    }
    return out;
}

std::string PduError::to_string_alternate() const {
    return to_string() + caused_by();
}

}  // namespace tessel::core
