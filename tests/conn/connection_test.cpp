// The connection object: the watch's round-trip average, and the release that lets a
// remembered connection go.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "conn/ssh/mod/acquire.hpp"
#include "conn/ssh_fixtures.hpp"
#include "lib/runtime.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh {
namespace {

using namespace std::chrono_literals;

TEST(SshConnection, WatchMeasuresTheRoundTripAndEndsWithTheConnection) {
    runtime::start();
    testing::SshHome home;
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    tolvarin::testing::Sshd sshd;
    ASSERT_TRUE(sshd.started());
    auto key = tolvarin::testing::make_user_key(sshd.dir(), "k", "ed25519");
    sshd.authorize(key.public_line);
    std::weak_ptr<SshConnection> slot;
    LoginParams login{.addr = "127.0.0.1:" + std::to_string(sshd.port()), .user = sshd.user(),
                      .keycontent = key.private_text};
    auto fut = boost::asio::co_spawn(runtime::io(), direct_connect(&slot, "k", login), boost::asio::use_future);
    auto connection = fut.get();
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    {
        auto probe_start = std::chrono::steady_clock::now();
        auto p = boost::asio::co_spawn(runtime::io(), (*connection)->target()->probe(), boost::asio::use_future);
        EXPECT_TRUE(p.get());
        EXPECT_LT(std::chrono::steady_clock::now() - probe_start, 500ms);
    }
    std::this_thread::sleep_for(1500ms);
    // Loopback answers in well under the 2-second probe limit.
    EXPECT_LT((*connection)->delay_ms(), 200u);
    connection->reset();
    // The watch holds its reference only for one probe.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(slot.expired());
}

}  // namespace
}  // namespace tolvarin::conn::ssh
