// RdpSessionError: why a running session could not go on, or could not do what was asked of
// it. The session's loop ends with it and the session's reply slots (session_command.hpp) carry
// it; the RDP commands turn it into the command error of the same code and text
// (rdp/commands/session_command_error.hpp). The failed step is the context text; where a lower
// part failed inside it, that error's text is the source.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace tolvarin::rdp {

class RdpSessionError {
  public:
    enum class Kind : std::uint8_t {
        // The server closed the connection while the session still expected frames. connect.
        ConnectionLost,
        // The I/O actor has ended: the frames to write or the frames read have nowhere to go.
        // internal-error.
        Closed,
        // Reading a server frame failed for another reason than the server closing. internal-error.
        Read,
        // The protocol library refused a server frame or our own (a PDU that does not decode,
        // an input or shutdown request that does not encode, an update too long to frame
        // again). internal-error.
        Protocol,
        // Screen data could not be turned into a frame batch for the page. internal-error.
        Graphics,
        // A blocking task ended abnormally, and the stage or image it borrowed is gone with it.
        // internal-error.
        Aborted,
        // The server's reactivation of the session did not complete. internal-error.
        Reactivation,
        // The server gave the desktop a size beyond 8192 a side. internal-error.
        DesktopSize,
        // A resize request was not carried out: a newer one replaced it, the Display Control
        // channel never opened, the server did not reactivate, the layout did not encode, the
        // session stopped. internal-error.
        Resize,
        // The session knows no drive of that device id. not-found.
        UnknownDrive,
        // A drive message could not be built or written, or the session has no drive
        // redirection. internal-error.
        Drive,
        // A clipboard event's step failed. internal-error.
        Clipboard,
        // A step of our own was called where it may not be. internal-error.
        Invariant,
    };

    [[nodiscard]] static RdpSessionError make(Kind kind, std::string context) {
        return RdpSessionError(kind, std::move(context), std::nullopt);
    }
    // `context` names the step; `source` is what failed inside it.
    [[nodiscard]] static RdpSessionError caused(Kind kind, std::string context,
                                                core::ErrorSource source) {
        return RdpSessionError(kind, std::move(context), std::move(source));
    }
    // "connection lost: <kind>: <source>", `kind` being the read error's name.
    [[nodiscard]] static RdpSessionError connection_lost(std::string_view kind,
                                                         core::ErrorSource source);
    // "writer task closed".
    [[nodiscard]] static RdpSessionError writer_closed();
    // "ActiveStage unavailable (prior panic?)", "DecodedImage unavailable (prior panic?)".
    [[nodiscard]] static RdpSessionError stage_unavailable();
    [[nodiscard]] static RdpSessionError image_unavailable();
    // "desktop size <w>x<h> exceeds 8192x8192".
    [[nodiscard]] static RdpSessionError desktop_too_large(std::uint32_t width,
                                                           std::uint32_t height);
    // "drive device_id=<n>".
    [[nodiscard]] static RdpSessionError unknown_drive(std::uint32_t device_id);
    // A lower part's error that is the whole failed step: its message is the text.
    template <class E>
        requires requires(const E& e) {
            { e.message() } -> std::convertible_to<std::string>;
        }
    [[nodiscard]] static RdpSessionError from(Kind kind, const E& error) {
        return caused(kind, {}, core::ErrorSource(std::string(error.message())));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& context() const { return context_; }
    [[nodiscard]] const std::optional<core::ErrorSource>& source() const { return source_; }

    // "<context>: <source>", or whichever of the two there is: the command error's detail.
    [[nodiscard]] std::string message() const;
    // The code and display text of the command error this becomes: "<fixed text><message>".
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const RdpSessionError&, const RdpSessionError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const RdpSessionError& error) {
        return out << error.to_string();
    }

  private:
    RdpSessionError(Kind kind, std::string context, std::optional<core::ErrorSource> source)
        : kind_(kind), context_(std::move(context)), source_(std::move(source)) {}

    Kind kind_;
    std::string context_;
    std::optional<core::ErrorSource> source_;
};

}  // namespace tolvarin::rdp
