// Authentication errors, with the codes and texts of the command errors they answer as.
#include "conn/ssh/auth/auth_error.hpp"

#include <array>

#include "core/error.hpp"

namespace tolvarin::conn::ssh::auth {

AuthError AuthError::make(Kind kind, std::string detail) {
    return AuthError(kind, std::move(detail));
}

AuthError AuthError::cancelled() {
    return AuthError(Kind::Cancelled, {});
}

AuthError AuthError::waiters(registry::SoftMapError error) {
    AuthError out(Kind::Waiters, {});
    out.waiters_ = std::move(error);
    return out;
}

namespace {

struct Answer {
    std::string_view code;
    std::string_view fixed_text;
};

// In Kind order; conn/ssh/route/command/auth_command_error.cpp picks the command error kinds of
// these codes, and its tests hold the two to the same texts. Waiters answers as its soft map error.
constexpr std::array<Answer, 7> kAnswers = {{
    {"authentication", "Authentication failed: "},
    {"auth-timeout", "Authentication timeout: "},
    {"cancelled", "Cancelled by user"},
    {"key-decode", "Failed to decode private key: "},
    {"key-load", "Failed to load private key: "},
    {"internal-error", core::kInternalErrorPrefix},
    {"internal-error", core::kInternalErrorPrefix},
}};

const Answer& answer_of(AuthError::Kind kind) {
    return kAnswers.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string_view AuthError::code() const {
    if (kind_ == Kind::Waiters && waiters_) return waiters_->code();
    return answer_of(kind_).code;
}

std::string AuthError::to_string() const {
    if (kind_ == Kind::Waiters && waiters_) return waiters_->to_string();
    // A cancel's text is complete: it has no detail.
    if (kind_ == Kind::Cancelled) return std::string(answer_of(kind_).fixed_text);
    return fmt::format("{}{}", answer_of(kind_).fixed_text, detail_);
}

}  // namespace tolvarin::conn::ssh::auth
