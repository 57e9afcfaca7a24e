// Route errors, with the codes and fixed texts of the command errors they answer as.
#include "conn/ssh/route/route_error.hpp"

#include <array>

namespace tolvarin::conn::ssh {
namespace {

struct Answer {
    std::string_view code;
    std::string_view fixed_text;
};

// In Kind order; the kinds with a typed source answer with the source's own code and text
// (made without one, as internal errors).
// conn/ssh/route/command/route_command_error.cpp picks the same command error kinds, and its
// tests hold the two to the same texts.
constexpr std::array<Answer, 19> kAnswers = {{
    {"connect", "Failed to connect: "},
    {"connect-timeout", "Connection timed out: "},
    {"connect-refused", "Connection refused: "},
    {"connect-unreachable", "Network or host unreachable: "},
    {"proxy-command", "Proxy command failed: "},
    {"internal-error", core::kInternalErrorPrefix},
    {"authentication", "Authentication failed: "},
    {"auth-timeout", "Authentication timeout: "},
    {"internal-error", core::kInternalErrorPrefix},
    {"key-load", "Failed to load private key: "},
    {"key-decode", "Failed to decode private key: "},
    {"missing-password", "Password is required but not provided"},
    {"missing-parameter", "Missing required parameter: "},
    {"invalid-parameter", "Invalid parameter: "},
    {"cancelled", "Cancelled by user"},
    {"open-failed", "Failed to open resource: "},
    {"internal-error", core::kInternalErrorPrefix},
    {"proxy-jump-hop-failed", "Proxy jump hop "},
    {"internal-error", core::kInternalErrorPrefix},
}};

const Answer& answer_of(RouteError::Kind kind) {
    return kAnswers.at(static_cast<std::size_t>(kind));
}

bool has_detail(RouteError::Kind kind) {
    return kind != RouteError::Kind::Cancelled && kind != RouteError::Kind::MissingPassword;
}

}  // namespace

RouteError RouteError::make(Kind kind, std::string context) {
    return RouteError(kind, std::move(context));
}

RouteError RouteError::caused(Kind kind, std::string context, core::ErrorSource source) {
    RouteError error(kind, std::move(context));
    error.source_ = std::move(source);
    return error;
}

RouteError RouteError::proxy_route(net::ConnectError error) {
    RouteError out(Kind::ProxyRoute, {});
    out.cause_ = std::move(error);
    return out;
}

RouteError RouteError::hop_auth(auth::AuthError error) {
    RouteError out(Kind::HopAuth, {});
    out.cause_ = std::move(error);
    return out;
}

RouteError RouteError::registry(registry::SoftMapError error) {
    RouteError out(Kind::Registry, {});
    out.cause_ = std::move(error);
    return out;
}

RouteError RouteError::hop(std::uint64_t index, std::string address, RouteError inner) {
    RouteError out(Kind::Hop, std::move(address));
    out.cause_ = HopFailure{index, std::make_shared<const RouteError>(std::move(inner))};
    return out;
}

std::string RouteError::detail() const {
    return source_ ? fmt::format("{}: {}", context_, source_->to_string()) : context_;
}

std::string_view RouteError::code() const {
    if (const auto* e = connect_error()) return e->code();
    if (const auto* e = auth_error()) return e->code();
    if (const auto* e = registry_error()) return e->code();
    return answer_of(kind_).code;
}

std::string RouteError::to_string() const {
    if (const auto* e = connect_error()) return e->to_string();
    if (const auto* e = auth_error()) return e->to_string();
    if (const auto* e = registry_error()) return e->to_string();
    const std::string_view fixed = answer_of(kind_).fixed_text;
    if (const auto* h = hop_failure()) {
        return fmt::format("{}{} ({}) failed: {}", fixed, h->index, context_,
                           h->inner->to_string());
    }
    if (!has_detail(kind_)) return std::string(fixed);
    return fmt::format("{}{}", fixed, detail());
}

}  // namespace tolvarin::conn::ssh
