// The connection sequence end to end against xrdp (TLS security, no session manager): from
// the X.224 request to Connected with the static channels joined. xrdp runs the whole
// sequence itself, licensing included; its session manager is only needed once the user
// submits xrdp's login screen, which it starts drawing right after the Font Map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/driver.hpp"
#include "support/server_frames.hpp"
#include "support/test_config.hpp"
#include "support/transport.hpp"
#include "support/xrdp_server.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/connector/send_data_indication.hpp"

namespace tessel::connector {
namespace {

using testing::Transport;
using tolvarin::testing::XrdpServer;

TEST(XrdpConnection, ReachesConnectedWithItsChannelsJoined) {
    XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    Transport transport{server.port()};
    ASSERT_TRUE(transport.ok());

    testing::LogCapture logs;
    ConnectionSequence sequence{testing::test_config(), transport.local_address(),
                                testing::two_channels()};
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

    // xrdp asks for a licence: its request arrives with the client's own user channel as
    // initiator, the reply goes back with it, and xrdp answers with the valid-client status.
    const auto licensing = std::count(log.states.begin(), log.states.end(), "LicensingExchange");
    EXPECT_EQ(licensing, 2);
    bool request_seen = false;
    for (const auto& frame : log.received) {
        auto ind = decode_send_data_indication(frame);
        if (ind && ind->user_data.size() > 4 && ind->user_data[0] == 0x80 &&
            ind->user_data[4] == 0x01) {
            request_seen = true;
            EXPECT_EQ(ind->initiator_id, result->user_channel_id);
        }
    }
    EXPECT_TRUE(request_seen);

    // The active session starts: xrdp draws its login screen.
    std::size_t drawing = 0;
    for (int i = 0; i < 8; ++i) {
        auto frame = transport.read_frame(X224_HINT);
        if (!frame) break;
        ++drawing;
    }
    EXPECT_GT(drawing, 0u) << transport.last_error();

    // Nothing the connector logged shows the password.
    EXPECT_EQ(logs.all_text().find(testing::TEST_PASSWORD), std::string::npos);
}

TEST(XrdpConnection, CredsspOnlyIsRefusedWithANegotiationFailure) {
    XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    Transport transport{server.port()};
    ASSERT_TRUE(transport.ok());

    testing::LogCapture logs;
    Config config = testing::test_config();
    config.enable_tls = false;
    config.enable_credssp = true;
    ConnectionSequence sequence{std::move(config), transport.local_address(), {}};
    auto done = testing::drive_to_connected(sequence, transport);
    ASSERT_FALSE(done.has_value());
    // xrdp set to TLS answers SSL_REQUIRED_BY_SERVER.
    EXPECT_EQ(done.error(),
              "step in ConnectionInitiationWaitResponse: [negotiation failure] negotiation "
              "failure: server "
              "requires Enhanced RDP Security with TLS or CredSSP");
    EXPECT_EQ(logs.messages(LogLevel::Error),
              std::vector<std::string>{"Received connection failure code"});
}

}  // namespace
}  // namespace tessel::connector
