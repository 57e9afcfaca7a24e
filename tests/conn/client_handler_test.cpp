// The client handler's callbacks: banner notices, host-key verdicts, and the routing of
// server-opened forwarded channels through the remote-forward table.
#include "conn/ssh/engine/client_handler.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "command/command_error.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "ssh_fixtures.hpp"

namespace tolvarin::conn::ssh {
namespace {

using testing::fixture_key;
using testing::read_text;

// What happened to one channel.
struct ChannelLog {
    int closes = 0;
    bool released = false;
};

class FakeChannel final : public ForwardedChannelHandle {
  public:
    FakeChannel(std::shared_ptr<ChannelLog> log, bool close_fails)
        : log_(std::move(log)), close_fails_(close_fails) {}
    ~FakeChannel() override { log_->released = true; }
    boost::asio::awaitable<std::expected<void, SshError>> close() override {
        ++log_->closes;
        if (close_fails_) co_return std::unexpected(SshError::library("boom"));
        co_return std::expected<void, SshError>{};
    }

  private:
    std::shared_ptr<ChannelLog> log_;
    bool close_fails_;
};

class NoticePrompter final : public key::HopPrompter {
  public:
    const std::string& prompt_id() const override { return id; }
    boost::asio::awaitable<std::expected<key::HostKeyAnswer, core::ErrorSource>> ask_host_key(
        key::HostKeyQuestion /*question*/) override {
        co_return std::unexpected(
            core::ErrorSource(command::CommandError::already_exists("waiters `c1`")));
    }
    std::expected<void, std::string> notify_host_key_rejected(
        const key::HostKeyRejection&) override {
        return {};
    }
    std::expected<void, std::string> notify_banner(std::string_view message) override {
        banners.emplace_back(message);
        if (gone) return std::unexpected(std::string("page gone"));
        return {};
    }
    void mark_cancelled() override {}
    std::string id = "c1";
    bool gone = false;
    std::vector<std::string> banners;
};

struct ClientHandlerTest : ::testing::Test {
    tolvarin::testing::TempDir dir;
    boost::asio::io_context io;

    void SetUp() override { ASSERT_TRUE(log::install_for_testing(dir.path() / "logs")); }
    std::string log_text() {
        EXPECT_TRUE(log::flush(std::chrono::milliseconds(2000)));
        return read_text(dir.path() / "logs" / "tolvarin.log");
    }
    static config::HostOptions options_with(const std::filesystem::path& known,
                                            config::StrictHostKeyChecking strict) {
        config::HostOptions o;
        o.user_known_hosts = {known};
        o.strict_host_key_checking = strict;
        return o;
    }
};

TEST_F(ClientHandlerTest, BannerGoesToThePromptOnlyWhenThereIsOne) {
    auto prompter = std::make_shared<NoticePrompter>();
    ClientHandler with(std::string("srv1"), 22, {}, prompter);
    with.on_banner("Welcome\r\n");
    ASSERT_EQ(prompter->banners, std::vector<std::string>{"Welcome\r\n"});
    prompter->gone = true;
    with.on_banner("again");
    EXPECT_NE(log_text().find("ssh `c1` send banner failed: page gone"), std::string::npos);

    ClientHandler direct(std::string("srv1"), 22, {}, nullptr);
    direct.on_banner("ignored");  // a direct login shows no banner and logs nothing
}

TEST_F(ClientHandlerTest, HostKeyVerdicts) {
    const auto known = dir.path() / "known";
    testing::write_text(known, "srv1 " + testing::key_text("server_ed25519") + "\n");
    const PublicKey server = fixture_key("server_ed25519");
    const PublicKey other = fixture_key("other_ed25519");
    auto prompter = std::make_shared<NoticePrompter>();
    using S = config::StrictHostKeyChecking;
    struct Case {
        const char* label;
        const PublicKey& key;
        S strict;
        HostKeyVerdict verdict;
    };
    const Case cases[] = {
        {"known key", server, S::Ask, HostKeyVerdict::Accept},
        {"changed key, yes", other, S::Yes, HostKeyVerdict::Reject},
        {"changed key, the question cannot be asked", other, S::Ask, HostKeyVerdict::Failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ClientHandler handler(std::string("srv1"), 22, options_with(known, c.strict), prompter);
        EXPECT_EQ(testing::run_coro(handler.on_host_key(c.key)), c.verdict);
    }
    EXPECT_NE(log_text().find("host key verify failed: Resource already exists: waiters `c1`"),
              std::string::npos);
}

TEST_F(ClientHandlerTest, ForwardedChannelsReachTheirForwardOrAreClosed) {
    ClientHandler handler(std::string("srv1"), 22, {}, nullptr);
    auto [sender, receiver] = ForwardQueue::make(io.get_executor());
    handler.remote_forwards()->register_forward(ForwardKey{"localhost", 8080}, sender);

    struct Case {
        const char* address;
        std::uint32_t port;
        bool close_fails;
        bool delivered;
        const char* log;  // expected warning, if any
    };
    const Case cases[] = {
        {"localhost", 8080, false, true, nullptr},
        {"localhost", 8080 + 65536, false, true, nullptr},
        {"LOCALHOST", 8080, false, false, "no registered forward for `LOCALHOST:8080`, closing"},
        {"127.0.0.1", 8080, false, false, "no registered forward for `127.0.0.1:8080`, closing"},
        {"localhost", 9090 + 65536, false, false,
         "no registered forward for `localhost:74626`, closing"},
        {"localhost", 9090, true, false, "close stray forwarded channel failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        auto log = std::make_shared<ChannelLog>();
        testing::run_coro(
            handler.on_forwarded_channel(std::make_unique<FakeChannel>(log, c.close_fails),
                                         c.address, c.port, "10.0.0.9", 65536 + 5555));
        auto item = receiver.try_receive();
        EXPECT_EQ(item.has_value(), c.delivered);
        if (item) {
            EXPECT_EQ(item->originator_address, "10.0.0.9");
            EXPECT_EQ(item->originator_port, 5555);
            EXPECT_EQ(log->closes, 0);
            EXPECT_FALSE(log->released);
        } else {
            EXPECT_EQ(log->closes, 1);
        }
        if (c.log != nullptr) {
            EXPECT_NE(log_text().find(c.log), std::string::npos);
        }
    }
}

TEST_F(ClientHandlerTest, AForwardThatStoppedReadingDropsItsChannels) {
    ClientHandler handler(std::string("srv1"), 22, {}, nullptr);
    {
        auto [sender, receiver] = ForwardQueue::make(io.get_executor());
        handler.remote_forwards()->register_forward(ForwardKey{"localhost", 8080}, sender);
    }  // the receiver is gone, the key is still registered
    auto log = std::make_shared<ChannelLog>();
    testing::run_coro(handler.on_forwarded_channel(std::make_unique<FakeChannel>(log, false),
                                                   "localhost", 8080, "10.0.0.9", 1));
    EXPECT_TRUE(log->released);
    EXPECT_EQ(log->closes, 0);
    EXPECT_NE(log_text().find("forward task gone for `localhost:8080`, channel dropped"),
              std::string::npos);
}

TEST_F(ClientHandlerTest, ReRegisteringReplacesTheEarlierForward) {
    RemoteForwardTable table;
    auto first = ForwardQueue::make(io.get_executor());
    auto second = ForwardQueue::make(io.get_executor());
    table.register_forward(ForwardKey{"h", 1}, first.first);
    table.register_forward(ForwardKey{"h", 1}, second.first);
    {
        auto drop = std::move(first.first);
    }
    // The first forward's queue has no sender left: its reader ends.
    EXPECT_EQ(testing::run_coro(first.second.receive()), std::nullopt);
    ASSERT_TRUE(table.find(ForwardKey{"h", 1}).has_value());
    ForwardedChannel item{"o", 2, nullptr};
    EXPECT_TRUE(table.find(ForwardKey{"h", 1})->send(item));
    auto got = testing::run_coro(second.second.receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->originator_port, 2);
    table.remove_forward(ForwardKey{"h", 1});
    EXPECT_FALSE(table.find(ForwardKey{"h", 1}).has_value());
    EXPECT_FALSE(table.find(ForwardKey{"h", 2}).has_value());
}

}  // namespace
}  // namespace tolvarin::conn::ssh

namespace tolvarin::conn::ssh {
namespace {

boost::asio::awaitable<void> receive_into(ForwardQueue::Receiver& receiver,
                                          std::shared_ptr<std::optional<ForwardedChannel>> out) {
    auto op = receiver.receive();
    *out = co_await std::move(op);
}

// A reader waiting on an empty queue is woken by a send from another thread.
TEST(ForwardQueue, WaitingReaderIsWokenBySend) {
    boost::asio::io_context io;
    auto [sender, receiver] = ForwardQueue::make(io.get_executor());
    auto out = std::make_shared<std::optional<ForwardedChannel>>();
    boost::asio::co_spawn(io, receive_into(receiver, out), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(out->has_value());
    std::thread producer([s = sender] {
        ForwardedChannel item{"10.1.1.1", 7, nullptr};
        EXPECT_TRUE(s.send(item));
    });
    producer.join();
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->originator_address, "10.1.1.1");
}

}  // namespace
}  // namespace tolvarin::conn::ssh

namespace tolvarin::conn::ssh {
namespace {

// Destroying the receiver ends a receive that waits, without touching freed memory.
TEST(ForwardQueue, DroppingTheReceiverEndsAWaitingReceive) {
    boost::asio::io_context io;
    auto pair = ForwardQueue::make(io.get_executor());
    auto receiver = std::make_unique<ForwardQueue::Receiver>(std::move(pair.second));
    auto out = std::make_shared<std::optional<ForwardedChannel>>(ForwardedChannel{"x", 1, nullptr});
    boost::asio::co_spawn(io, receive_into(*receiver, out), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    receiver.reset();
    io.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(out->has_value());
    ForwardedChannel item{"y", 2, nullptr};
    EXPECT_FALSE(pair.first.send(item));
}

}  // namespace
}  // namespace tolvarin::conn::ssh
