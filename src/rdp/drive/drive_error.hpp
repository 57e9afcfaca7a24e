// DriveError: why a drive could not be announced, withdrawn or mounted during a session. The
// mount command answers every kind as internal-error with message() as the detail; the drive's
// notice to the page carries to_string().
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolvarin::rdp::drive {

class DriveError {
  public:
    enum class Kind : std::uint8_t {
        // The session has no device-redirection processor: drives were not offered at start.
        NoProcessor,
        // The processor exists but the server did not join its channel.
        ChannelNotJoined,
        // The device list did not encode; the source is the encoder's error.
        Encode,
        // The server answered the announce with a failure status.
        Rejected,
        // The server accepted a device whose entry had already gone.
        EntryMissing,
        // The session refuses drive changes for now (a resize is under way); the user retries.
        Busy,
        // The announce could not be written to the server; the source is the session's error.
        Send,
        // The session ended before the server answered.
        Disconnected,
    };

    [[nodiscard]] static DriveError no_processor() { return DriveError(Kind::NoProcessor, {}); }
    [[nodiscard]] static DriveError channel_not_joined() {
        return DriveError(Kind::ChannelNotJoined, {});
    }
    [[nodiscard]] static DriveError encode(core::ErrorSource source) {
        return DriveError(Kind::Encode, {}, std::move(source));
    }
    // `status` is the printed NTSTATUS, `session_id` ends the text.
    [[nodiscard]] static DriveError rejected(std::string_view status, std::string_view session_id);
    [[nodiscard]] static DriveError entry_missing(std::uint32_t device_id);
    // `reason` is the whole text the user reads.
    [[nodiscard]] static DriveError busy(std::string reason) {
        return DriveError(Kind::Busy, std::move(reason));
    }
    [[nodiscard]] static DriveError send(core::ErrorSource source) {
        return DriveError(Kind::Send, {}, std::move(source));
    }

    [[nodiscard]] static DriveError disconnected() { return DriveError(Kind::Disconnected, {}); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::optional<core::ErrorSource>& source() const { return source_; }

    // "Rdpdr SVC not available", "process_svc_processor_messages: [SVC] channel not found",
    // "process_svc_processor_messages: [encode error] <source>", "server rejected drive mount:
    // status=<status>, id: <session>", "mount entry missing for device_id=<n>", the busy
    // reason, "drive mount PDU send failed: <source>", "RDP session disconnected".
    [[nodiscard]] std::string message() const;
    // As the internal-error it becomes shows it: "Unknown error: <message>".
    [[nodiscard]] std::string to_string() const {
        return std::string(core::kInternalErrorPrefix) + message();
    }

    friend bool operator==(const DriveError&, const DriveError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const DriveError& error) {
        return out << error.to_string();
    }

  private:
    DriveError(Kind kind, std::string context, std::optional<core::ErrorSource> source = {})
        : kind_(kind), context_(std::move(context)), source_(std::move(source)) {}

    Kind kind_;
    std::string context_;
    std::optional<core::ErrorSource> source_;
};

}  // namespace tolvarin::rdp::drive
