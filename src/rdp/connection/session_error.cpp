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
constexpr std::array<Answer, 13> kAnswers = {{
    {"connect", "Failed to connect: "},
    kInternal,  // Closed
    kInternal,  // Read
    kInternal,  // Protocol
    kInternal,  // Graphics
    kInternal,  // Aborted
    kInternal,  // Reactivation
    kInternal,  // DesktopSize
    kInternal,  // Resize
    {"not-found", "Resource not found: "},
    kInternal,  // Drive
    kInternal,  // Clipboard
    kInternal,  // Invariant
}};

const Answer& answer_of(RdpSessionError::Kind kind) {
    return kAnswers.at(static_cast<std::size_t>(kind));
}

}  // namespace

RdpSessionError RdpSessionError::connection_lost(std::string_view kind, core::ErrorSource source) {
    return caused(Kind::ConnectionLost, fmt::format("connection lost: {}", kind),
                  std::move(source));
}

RdpSessionError RdpSessionError::writer_closed() {
    return make(Kind::Closed, "writer task closed");
}

RdpSessionError RdpSessionError::stage_unavailable() {
    return make(Kind::Aborted, "ActiveStage unavailable (prior panic?)");
}

RdpSessionError RdpSessionError::image_unavailable() {
    return make(Kind::Aborted, "DecodedImage unavailable (prior panic?)");
}

RdpSessionError RdpSessionError::desktop_too_large(std::uint32_t width, std::uint32_t height) {
    return make(Kind::DesktopSize,
                fmt::format("desktop size {}x{} exceeds 8192x8192", width, height));
}

RdpSessionError RdpSessionError::unknown_drive(std::uint32_t device_id) {
    return make(Kind::UnknownDrive, fmt::format("drive device_id={}", device_id));
}

std::string RdpSessionError::message() const {
    if (!source_) return context_;
    if (context_.empty()) return source_->to_string();
    return context_ + ": " + source_->to_string();
}

std::string_view RdpSessionError::code() const {
    return answer_of(kind_).code;
}

std::string RdpSessionError::to_string() const {
    return std::string(answer_of(kind_).fixed_text) + message();
}

}  // namespace tolvarin::rdp
