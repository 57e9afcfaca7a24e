// Session errors, with the codes and fixed texts of the command errors they answer as.
#include "rdp/connection/session_error.hpp"

#include <array>

#include <fmt/format.h>

namespace tolvarin::rdp {
namespace {

struct Answer {
    std::string_view code;
    std::string_view fixed_text;
};

constexpr Answer kInternal{"internal-error", core::kInternalErrorPrefix};

// In Kind order; rdp/commands/session_command_error.cpp picks the same command error kinds, and
// its tests hold the two to the same texts.
constexpr std::array<Answer, 3> kAnswers = {{
    kInternal,
    {"not-found", "Resource not found: "},
    kInternal,
}};

}  // namespace

RdpSessionError RdpSessionError::unknown_drive(std::uint32_t device_id) {
    return make(Kind::UnknownDrive, fmt::format("drive device_id={}", device_id));
}

std::string RdpSessionError::message() const {
    if (!source_) return context_;
    if (context_.empty()) return source_->to_string();
    return context_ + ": " + source_->to_string();
}

std::string_view RdpSessionError::code() const {
    return kAnswers.at(static_cast<std::size_t>(kind_)).code;
}

std::string RdpSessionError::to_string() const {
    return std::string(kAnswers.at(static_cast<std::size_t>(kind_)).fixed_text) + message();
}

}  // namespace tolvarin::rdp
