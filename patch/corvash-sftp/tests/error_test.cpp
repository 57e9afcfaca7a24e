// Display and debug texts of the error values.
#include "corvash/sftp/error.hpp"

#include <gtest/gtest.h>

namespace corvash::sftp {
namespace {

TEST(SftpStatusCode, DisplayAndDebugTexts) {
    const char* display[] = {
        "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    for (std::uint32_t n = 0; n < 9; ++n) {
        EXPECT_EQ(to_string(static_cast<SftpStatusCode>(n)), display[n]);
    }
    EXPECT_EQ(debug_string(SftpStatusCode::OpUnsupported), "OpUnsupported");
    EXPECT_EQ(to_string(static_cast<SftpStatusCode>(42)), "Unknown status 42");
}

TEST(ClientError, DisplayTexts) {
    using client::Error;
    struct Row {
        Error error;
        const char* display;
    } rows[] = {
        {Error::from_status({1, SftpStatusCode::NoSuchFile, "No such file", "en"}),
         "No such file: No such file"},
        {Error::from_status({1, SftpStatusCode::NoSuchFile, "", ""}), "No such file: "},
        {Error::from_status({1, static_cast<SftpStatusCode>(77), "odd", ""}),
         "Unknown status 77: odd"},
        {Error::unexpected_behavior("session closed"), "session closed"},
        {Error::limited("read limit reached"), "Limit exceeded: read limit reached"},
        {Error::io("broken"), "I/O: broken"},
        {Error::timeout(), "Timeout"},
        {Error::unexpected_packet(), "Unexpected packet"},
        {Error::from_protocol(sftp::Error::bad_message("unknown type")),
         "Bad message: unknown type"},
    };
    for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.display);

    EXPECT_EQ(debug_string(Error::from_status({3, SftpStatusCode::Eof, "end", "en"})),
              "Status(Status { id: 3, status_code: Eof, error_message: \"end\", language_tag: "
              "\"en\" })");
}

TEST(ProtocolError, DisplayTexts) {
    EXPECT_EQ(to_string(sftp::Error::unexpected_behavior("session closed")),
              "Unexpected behavior: session closed");
    EXPECT_EQ(to_string(sftp::Error::unexpected_eof()), "Unexpected EOF on stream");
    EXPECT_EQ(to_string(sftp::Error::client("Timeout")), "Client error. (Timeout)");
    EXPECT_EQ(to_string(sftp::Error::io("x")), "I/O: x");
}

}  // namespace
}  // namespace corvash::sftp
