// The protocol libraries' records reach the application's log, escaped like its own.
#include <string>

#include <gtest/gtest.h>

#include "rdp/commands/protocol_records.hpp"
#include "support/log_capture.hpp"
#include "tessel/core/log.hpp"

namespace {

TEST(ProtocolRecords, ReachTheLogEscapedWithTheirTargetAndFields) {
    tolvarin::testing::LogCapture log;
    ASSERT_TRUE(log.installed());
    tolvarin::rdp::route_protocol_records();
    // A server's file name with a line break and an escape sequence, as a channel warns of it.
    tessel::core::log_record(tessel::core::LogLevel::Warn, "tessel_cliprdr::sanitize",
                             "Rejecting file with invalid name from remote\nINFO forged",
                             {{"name", "a\x1b[2Jb\r\n.txt"}});
    tessel::core::log_record(tessel::core::LogLevel::Debug, "tessel_cliprdr::sanitize",
                             "below the log's level");
    const std::string line = log.line_with("tessel_cliprdr::sanitize");
    ASSERT_NE(line, "") << log.text();
    EXPECT_NE(line.find(" WARN tolvarin_desktop_lib::rdp::tessel_cliprdr::sanitize: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("Rejecting file with invalid name from remote\\nINFO forged"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("name=a\\x1B[2Jb\\r\\n.txt"), std::string::npos) << line;
    EXPECT_EQ(log.count("tessel_cliprdr::sanitize"), 1u) << log.text();
    EXPECT_EQ(log.count("INFO forged"), 1u) << "a record forged a line of its own";
}

}  // namespace
