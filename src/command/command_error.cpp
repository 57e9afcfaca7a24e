// Codes, display texts and the JSON form of the command error, from two tables in kind order.
#include "command/command_error.hpp"

#include "core/error.hpp"

#include <array>
#include <utility>

namespace tolvarin::command {
namespace {

constexpr std::array<std::string_view, CommandError::kKindCount> kCodes = {
    "already-exists",
    "not-found",
    "open-failed",
    "permission-denied",
    "connect",
    "connect-timeout",
    "connect-refused",
    "connect-unreachable",
    "authentication",
    "auth-timeout",
    "proxy-command",
    "proxy-connect",
    "proxy-jump-hop-failed",
    "session-reactivation",
    "cancelled",
    "missing-password",
    "key-load",
    "key-decode",
    "missing-parameter",
    "invalid-parameter",
    "internal-error",
};

// The fixed part of each display text; the detail follows it. The jump hop is built from its
// own pieces, and the two kinds without a detail are complete texts.
constexpr std::array<std::string_view, CommandError::kKindCount> kFixedTexts = {
    "Resource already exists: ",
    "Resource not found: ",
    "Failed to open resource: ",
    "Current user lacks required privileges: ",
    "Failed to connect: ",
    "Connection timed out: ",
    "Connection refused: ",
    "Network or host unreachable: ",
    "Authentication failed: ",
    "Authentication timeout: ",
    "Proxy command failed: ",
    "Proxy connect failed: ",
    "Proxy jump hop ",
    "Server requested session reactivation: ",
    "Cancelled by user",
    "Password is required but not provided",
    "Failed to load private key: ",
    "Failed to decode private key: ",
    "Missing required parameter: ",
    "Invalid parameter: ",
    core::kInternalErrorPrefix,
};

constexpr std::size_t index_of(CommandError::Kind kind) {
    return static_cast<std::size_t>(kind);
}

bool has_detail(CommandError::Kind kind) {
    return kind != CommandError::Kind::Cancelled && kind != CommandError::Kind::MissingPassword;
}

}  // namespace

CommandError CommandError::with_detail(Kind kind, std::string detail) {
    if (!has_detail(kind)) detail.clear();
    return CommandError(kind, std::move(detail));
}

CommandError CommandError::already_exists(std::string detail) {
    return with_detail(Kind::AlreadyExists, std::move(detail));
}
CommandError CommandError::not_found(std::string detail) {
    return with_detail(Kind::NotFound, std::move(detail));
}
CommandError CommandError::open_failed(std::string detail) {
    return with_detail(Kind::OpenFailed, std::move(detail));
}
CommandError CommandError::permission_denied(std::string detail) {
    return with_detail(Kind::PermissionDenied, std::move(detail));
}
CommandError CommandError::connect(std::string detail) {
    return with_detail(Kind::Connect, std::move(detail));
}
CommandError CommandError::connect_timeout(std::string detail) {
    return with_detail(Kind::ConnectTimeout, std::move(detail));
}
CommandError CommandError::connect_refused(std::string detail) {
    return with_detail(Kind::ConnectRefused, std::move(detail));
}
CommandError CommandError::connect_unreachable(std::string detail) {
    return with_detail(Kind::ConnectUnreachable, std::move(detail));
}
CommandError CommandError::authentication(std::string detail) {
    return with_detail(Kind::Authentication, std::move(detail));
}
CommandError CommandError::auth_timeout(std::string detail) {
    return with_detail(Kind::AuthTimeout, std::move(detail));
}
CommandError CommandError::proxy_command(std::string detail) {
    return with_detail(Kind::ProxyCommand, std::move(detail));
}
CommandError CommandError::proxy_connect(std::string detail) {
    return with_detail(Kind::ProxyConnect, std::move(detail));
}
CommandError CommandError::session_reactivation(std::string detail) {
    return with_detail(Kind::SessionReactivation, std::move(detail));
}
CommandError CommandError::cancelled() {
    return CommandError(Kind::Cancelled, {});
}
CommandError CommandError::missing_password() {
    return CommandError(Kind::MissingPassword, {});
}
CommandError CommandError::key_load(std::string detail) {
    return with_detail(Kind::KeyLoad, std::move(detail));
}
CommandError CommandError::key_decode(std::string detail) {
    return with_detail(Kind::KeyDecode, std::move(detail));
}
CommandError CommandError::missing_parameter(std::string detail) {
    return with_detail(Kind::MissingParameter, std::move(detail));
}
CommandError CommandError::invalid_parameter(std::string detail) {
    return with_detail(Kind::InvalidParameter, std::move(detail));
}
CommandError CommandError::internal_error(std::string detail) {
    return with_detail(Kind::InternalError, std::move(detail));
}

CommandError CommandError::proxy_jump_hop_failed(std::uint64_t hop, std::string label,
                                                 const CommandError& inner) {
    CommandError error(Kind::ProxyJumpHopFailed, inner.to_string());
    error.hop_ = hop;
    error.label_ = std::move(label);
    error.raw_code_ = std::string(inner.code());
    return error;
}

std::string_view CommandError::code_of(Kind kind) {
    return kCodes.at(index_of(kind));
}

std::string CommandError::to_string() const {
    const std::string_view fixed = kFixedTexts.at(index_of(kind_));
    if (kind_ == Kind::ProxyJumpHopFailed) {
        return fmt::format("{}{} ({}) failed: {}", fixed, hop_, label_, detail_);
    }
    std::string text;
    text.reserve(fixed.size() + detail_.size());
    text.append(fixed);
    text.append(detail_);
    return text;
}

nlohmann::ordered_json CommandError::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["code"] = code();
    json["message"] = to_string();
    if (kind_ == Kind::ProxyJumpHopFailed) json["raw_code"] = raw_code_;
    return json;
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    return out << error.to_string();
}

}  // namespace tolvarin::command

namespace tolvarin::file {

std::expected<void, command::CommandError> context_io_error(std::error_code ec,
                                                            std::string_view context) {
    if (!ec) return {};
    return std::unexpected(
        command::CommandError::internal_error(fmt::format("{}: {}", context, ec.message())));
}

}  // namespace tolvarin::file
