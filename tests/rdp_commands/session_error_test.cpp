// The session's errors as the page and the log see them: each kind answers with its command
// error's code, and the session's own text is that command error's text to the byte.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rdp/commands/session_command_error.hpp"
#include "rdp/drive/drive_error.hpp"
#include "rdp/graphics_error.hpp"
#include "rdp/session/interceptor.hpp"
#include "rdp/session/state.hpp"

namespace tolvarin::rdp {
namespace {

using K = RdpSessionError::Kind;

core::ErrorSource source(const char* text) {
    return core::ErrorSource(std::string(text));
}

TEST(RdpSessionErrors, EachKindAnswersWithItsCodeAndTheSameText) {
    struct Row {
        const char* name;
        RdpSessionError error;
        K kind;
        std::string code;
        std::string text;
    };
    // Where a session step builds the error, the row takes it from that step.
    const std::vector<std::uint8_t> too_big(0x10000, 0);
    const Row rows[] = {
        {"connection lost",
         RdpSessionError::connection_lost("UnexpectedEof", source("not enough bytes")),
         K::ConnectionLost, "connect",
         "Failed to connect: connection lost: UnexpectedEof: not "
         "enough bytes"},
        {"writer closed", RdpSessionError::writer_closed(), K::Closed, "internal-error",
         "Unknown error: writer task closed"},
        {"read", RdpSessionError::caused(K::Read, "read pdu", source("[Os] Bad file descriptor")),
         K::Read, "internal-error", "Unknown error: read pdu: [Os] Bad file descriptor"},
        {"update too long to frame",
         session::synthesize_single_frame(tessel::pdu::fast_path::UpdateCode::Orders, too_big)
             .error(),
         K::Protocol, "internal-error",
         "Unknown error: encode update pdu: update data of 65536 bytes passes the 16-bit size"},
        {"graphics",
         RdpSessionError::from(K::Graphics, GraphicsError::caused(GraphicsError::Kind::Codec,
                                                                  "RLE decode", source("short"))),
         K::Graphics, "internal-error", "Unknown error: RLE decode: short"},
        {"stage lost", RdpSessionError::stage_unavailable(), K::Aborted, "internal-error",
         "Unknown error: ActiveStage unavailable (prior panic?)"},
        {"reactivation",
         RdpSessionError::caused(K::Reactivation, "reactivation step (server-driven)",
                                 source("[x] general error")),
         K::Reactivation, "internal-error",
         "Unknown error: reactivation step (server-driven): [x] general error"},
        {"desktop size", session::check_desktop_size(9000, 600).error(), K::DesktopSize,
         "internal-error", "Unknown error: desktop size 9000x600 exceeds 8192x8192"},
        {"resize superseded",
         RdpSessionError::make(K::Resize, "resize superseded by newer request"), K::Resize,
         "internal-error", "Unknown error: resize superseded by newer request"},
        {"resize encode",
         RdpSessionError::caused(K::Resize, "resize encode failed",
                                 source("[encode error] too big")),
         K::Resize, "internal-error",
         "Unknown error: resize encode failed: [encode error] too big"},
        {"unknown drive", RdpSessionError::unknown_drive(9), K::UnknownDrive, "not-found",
         "Resource not found: drive device_id=9"},
        {"no drive redirection", RdpSessionError::from(K::Drive, drive::DriveError::no_processor()),
         K::Drive, "internal-error", "Unknown error: Rdpdr SVC not available"},
        {"drive send",
         RdpSessionError::caused(K::Drive, "drive unmount PDU send failed",
                                 core::ErrorSource(RdpSessionError::writer_closed())),
         K::Drive, "internal-error",
         "Unknown error: drive unmount PDU send failed: Unknown error: writer task closed"},
        {"clipboard step",
         RdpSessionError::caused(K::Clipboard, "initiate_copy", source("[encode error] x")),
         K::Clipboard, "internal-error", "Unknown error: initiate_copy: [encode error] x"},
        {"own step out of order",
         RdpSessionError::make(K::Invariant, "drain_one_decode: caller guarantees non-empty deque"),
         K::Invariant, "internal-error",
         "Unknown error: drain_one_decode: caller guarantees non-empty deque"},
    };
    std::set<K> seen;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        seen.insert(row.kind);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_EQ(row.error.to_string(), row.text);
        const auto answered = to_command_error(row.error);
        EXPECT_EQ(answered.code(), row.code);
        EXPECT_EQ(answered.to_string(), row.text);
        EXPECT_EQ(answered.detail(), row.error.message());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(K::Invariant) + 1) << "a row for every kind";
}

}  // namespace
}  // namespace tolvarin::rdp
