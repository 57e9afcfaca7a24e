// Display, alternate and debug texts of the connector error.
#include "tessel/connector/error.hpp"

#include <cstdio>

namespace tessel::connector {

std::string NegotiationFailure::to_string() const {
    switch (code.value) {
        case 1:
            return "server requires Enhanced RDP Security with TLS or CredSSP";
        case 2:
            return "server only supports Standard RDP Security";
        case 3:
            return "server lacks valid authentication certificate";
        case 4:
            return "inconsistent security protocol flags";
        case 5:
            return "server requires Enhanced RDP Security with CredSSP";
        case 6:
            return "server requires Enhanced RDP Security with TLS and client certificate";
        default:
            break;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "unknown negotiation failure (code: 0x%08x)", code.value);
    return buf;
}

std::string NegotiationFailure::debug_string() const {
    return "NegotiationFailure(FailureCode(" + std::to_string(code.value) + "))";
}

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string kind_text(const ConnectionErrorKind& k) {
    return std::visit(
        Overload{[](const kind::Encode&) -> std::string { return "encode error"; },
                 [](const kind::Decode&) -> std::string { return "decode error"; },
                 [](const kind::Credssp&) -> std::string { return "CredSSP"; },
                 [](const kind::Reason& r) -> std::string { return "reason: " + r.text; },
                 [](const kind::AccessDenied&) -> std::string { return "access denied"; },
                 [](const kind::General&) -> std::string { return "general error"; },
                 [](const kind::Custom&) -> std::string { return "custom error"; },
                 [](const kind::Negotiation& n) -> std::string {
                     return "negotiation failure: " + n.failure.to_string();
                 }},
        k);
}

std::string_view kind_name(const ConnectionErrorKind& k) noexcept {
    static constexpr std::string_view names[] = {"Encode", "Decode",       "Credssp",
                                                 "Reason", "AccessDenied", "General",
                                                 "Custom", "Negotiation"};
    return names[k.index()];
}

std::string ConnectionError::to_string() const {
    std::string out;
    out.reserve(context_.size() + 32);
    out += '[';
    out += context_;
    out += "] ";
    out += kind_text(kind_);
    return out;
}

std::string ConnectionError::to_string_alternate() const {
    std::string out = to_string();
    std::visit(
        Overload{
            [&](const kind::Encode& e) { out += ", caused by: " + e.error.to_string_alternate(); },
            [&](const kind::Decode& e) { out += ", caused by: " + e.error.to_string_alternate(); },
            [&](const kind::Credssp& e) { out += ", caused by: " + e.error.message; },
            [](const auto&) {}},
        kind_);
    if (source_) out += ", caused by: " + source_->display_alternate();
    return out;
}

std::string ConnectionError::debug_string() const {
    std::string k{kind_name(kind_)};
    std::visit(
        Overload{[&](const kind::Encode& e) { k += "(" + e.error.to_string() + ")"; },
                 [&](const kind::Decode& e) { k += "(" + e.error.to_string() + ")"; },
                 [&](const kind::Credssp& e) { k += "(\"" + e.error.message + "\")"; },
                 [&](const kind::Reason& r) { k += "(\"" + r.text + "\")"; },
                 [&](const kind::Negotiation& n) { k += "(" + n.failure.debug_string() + ")"; },
                 [](const auto&) {}},
        kind_);
    return "Error { context: \"" + std::string(context_) + "\", kind: " + k +
           ", source: " + (source_ ? "Some(" + source_->display() + ")" : std::string("None")) +
           " }";
}

}  // namespace tessel::connector
