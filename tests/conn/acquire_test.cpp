// Session acquisition: the parked channel first, then one shared direct login per user and
// address, against a real sshd.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/route/acquire.hpp"
#include "conn/ssh_fixtures.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh {
namespace {

using namespace std::chrono_literals;

// Gives each test one manager, so that parked channels and shared logins last from one acquire
// call to the next within a test and do not reach another test.
struct AcquireFixture : ::testing::Test {
    // The runtime has to run before acquire is called, which puts its coroutine on runtime::io().
    // With accept-new, OpenSSH's setting, a host key seen for the first time is taken without a
    // question.
    void SetUp() override {
        runtime::start();
        testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    }
    // Runs acquire_session on a strand of its own and blocks the test thread for the result. After
    // 60 seconds it records a failure and returns an Internal error, so a hung acquisition ends as
    // an ordinary failed result for the caller.
    std::expected<ParkedSession, RouteError> acquire(std::string id, LoginParams login) {
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                         acquire_session(manager, std::move(id), std::move(login)),
                                         boost::asio::use_future);
        if (fut.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "acquire_session did not finish";
            return std::unexpected(RouteError::make(RouteError::Kind::Internal, "hung"));
        }
        return fut.get();
    }
    testing::SshHome home;
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
};

TEST_F(AcquireFixture, ParkedChannelIsTakenOnceThenTheLoginParametersAreNeeded) {
    auto parked = std::make_shared<ParkedSession>();
    ASSERT_TRUE(manager->raw_channels.insert("c", parked).has_value());
    // Empty login parameters are enough here, because the parked channel answers before they are
    // looked at. Taking it removes it, so the same call fails the second time.
    auto first = acquire("c", {});
    EXPECT_TRUE(first.has_value());
    auto second = acquire("c", {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "Missing required parameter: addr");
    // With the address given, the next missing parameter is named: addr is checked before user.
    auto no_user = acquire("c", LoginParams{.addr = "127.0.0.1:22"});
    EXPECT_EQ(no_user.error().to_string(), "Missing required parameter: user");
}

TEST_F(AcquireFixture, DirectLoginsAreSharedPerUserAndAddressAndFailClearly) {
    tolvarin::testing::SshLogin sshd({.key_phrase = "pw", .private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    const std::string addr = "127.0.0.1:" + std::to_string(sshd.port());
    // The key is made with the phrase "pw", and the login passes the same word as its password
    // beside the key path.
    LoginParams by_file{
        .addr = addr, .user = sshd.user(), .password = "pw", .keypath = key.path.string()};
    auto a = acquire("t1", by_file);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    auto b = acquire("t2", by_file);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    // The ids t1 and t2 differ, yet user and address are the same, so the second call opens
    // another channel on the first connection.
    EXPECT_EQ(a->connection, b->connection) << "one login serves both";
    EXPECT_NE(a->channel, b->channel);
    // Once its users let go, the remembered connection no longer serves the key.
    const std::weak_ptr<SshConnection> shared = a->connection;
    *a = ParkedSession{};
    *b = ParkedSession{};
    // A probe of the watch may hold it for a moment (at most its 2-second limit).
    ASSERT_TRUE(tolvarin::testing::eventually([&] { return shared.expired(); }, 10s));

    struct Case {
        LoginParams login;
        const char* code;
    };
    // The first three cases use the user and address of the shared login above, so they can only
    // fail as expected once that connection has expired. The fourth has an address without a port,
    // and the last has a good key but an unknown user.
    const Case cases[] = {
        {{.addr = addr, .user = sshd.user()}, "missing-password"},
        {{.addr = addr, .user = sshd.user(), .keycontent = key.private_text}, "key-decode"},
        {{.addr = addr, .user = sshd.user(), .keypath = (sshd.dir() / "absent").string()},
         "key-load"},
        {{.addr = "127.0.0.1", .user = sshd.user(), .password = "x"}, "connect"},
        {{.addr = addr,
          .user = "no-such-user-here",
          .password = "pw",
          .keypath = key.path.string()},
         "authentication"},
    };
    for (const auto& c : cases) {
        auto r = acquire("x", c.login);
        ASSERT_FALSE(r.has_value()) << c.code;
        EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh
