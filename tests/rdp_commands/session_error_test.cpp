// The session's errors as the page and the log see them: each kind answers with its command
// error's code, and the session's own text is that command error's text to the byte.
#include <gtest/gtest.h>

#include <string>

#include "rdp/commands/session_command_error.hpp"
#include "rdp/drive/drive_error.hpp"

namespace tolvarin::rdp {
namespace {

using K = RdpSessionError::Kind;

TEST(RdpSessionErrors, EachKindAnswersWithItsCodeAndTheSameText) {
    struct Row {
        const char* name;
        RdpSessionError error;
        K kind;
        std::string code;
        std::string text;
    };
    const Row rows[] = {
        {"resize superseded",
         RdpSessionError::make(K::Resize, "resize superseded by newer request"), K::Resize,
         "internal-error", "Unknown error: resize superseded by newer request"},
        {"resize encode",
         RdpSessionError::caused(K::Resize, "resize encode failed",
                                 core::ErrorSource(std::string("[encode error] too big"))),
         K::Resize, "internal-error",
         "Unknown error: resize encode failed: [encode error] too big"},
        {"unknown drive", RdpSessionError::unknown_drive(9), K::UnknownDrive, "not-found",
         "Resource not found: drive device_id=9"},
        {"no drive redirection", RdpSessionError::from(K::Drive, drive::DriveError::no_processor()),
         K::Drive, "internal-error", "Unknown error: Rdpdr SVC not available"},
        {"drive send",
         RdpSessionError::caused(
             K::Drive, "drive unmount PDU send failed",
             core::ErrorSource(std::string("Unknown error: writer task closed"))),
         K::Drive, "internal-error",
         "Unknown error: drive unmount PDU send failed: Unknown error: writer task closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_EQ(row.error.to_string(), row.text);
        const auto answered = to_command_error(row.error);
        EXPECT_EQ(answered.code(), row.code);
        EXPECT_EQ(answered.to_string(), row.text);
        EXPECT_EQ(answered.detail(), row.error.message());
    }
}

}  // namespace
}  // namespace tolvarin::rdp
