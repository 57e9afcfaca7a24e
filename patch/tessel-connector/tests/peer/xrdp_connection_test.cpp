// The connection sequence end to end against xrdp (TLS security): from the X.224 request to
// Connected with the static channels joined.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/driver.hpp"
#include "support/test_config.hpp"
#include "support/transport.hpp"
#include "support/xrdp_server.hpp"
#include "tessel/connector/connection.hpp"

namespace tessel::connector {
namespace {

using testing::Transport;
using testing::XrdpServer;

TEST(XrdpConnection, ReachesConnectedWithItsChannelsJoined) {
    XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    Transport transport{server.port()};
    ASSERT_TRUE(transport.ok());

    testing::LogCapture logs;
    ConnectionSequence sequence{testing::test_config(), transport.local_address(), testing::two_channels()};
    testing::DriveLog log;
    auto done = testing::drive_to_connected(sequence, transport, &log);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << server.log_tail();
    if (const char* path = std::getenv("TESSEL_RECORD_FRAMES")) {
        std::ofstream(path) << testing::frames_to_hex(log.received);
    }

    auto result = sequence.take_result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->desktop_size, (DesktopSize{1024, 768}));
    EXPECT_GT(result->user_channel_id, 1001);
    EXPECT_NE(result->io_channel_id, 0);
    EXPECT_NE(result->share_id, 0u);
    ASSERT_EQ(result->static_channels.size(), 2u);
    for (const auto& ch : result->static_channels.channels()) {
        EXPECT_TRUE(ch.channel_id.has_value()) << ch.processor->channel_name().as_str();
    }
    EXPECT_EQ(result->connection_activation.state(), ConnectionActivationStateKind::Finalized);
    // Nothing the connector logged shows the password.
    EXPECT_EQ(logs.all_text().find(testing::TEST_PASSWORD), std::string::npos);
}

}  // namespace
}  // namespace tessel::connector
