// The channel seam of the connection actor against a real sshd: record mode keeps data,
// standard error and channel events in one ordered stream, and requests take turns the way
// libssh 0.10 needs them to.
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/engine/channel_record.hpp"
#include "conn/ssh/route/acquire.hpp"
#include "core/runtime.hpp"
#include "support/dropbear_fixture.hpp"
#include "support/eventually.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_now(boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(aw),
                                     boost::asio::use_future);
    if (fut.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "did not finish";
        std::abort();
    }
    return fut.get();
}

struct Event {
    ChannelRecord::Kind kind;
    std::string text;  // data bytes, the signal's name, or the exit status in decimal
};

// Reads records until the stream ends or `limit` passes.
std::vector<Event> read_records(int fd, std::chrono::milliseconds limit) {
    std::vector<Event> events;
    std::vector<std::byte> packet(kMaxRecord);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ADD_FAILURE() << "records did not end";
            return events;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
        if (n <= 0) return events;
        auto r = parse_record(std::span(packet).first(static_cast<std::size_t>(n)));
        if (!r) {
            ADD_FAILURE() << "not a record";
            continue;
        }
        Event e{r->kind, {}};
        if (!r->bytes.empty())
            e.text.assign(reinterpret_cast<const char*>(r->bytes.data()), r->bytes.size());
        if (r->kind == ChannelRecord::Kind::ExitStatus) e.text = std::to_string(r->exit_status);
        if (r->kind == ChannelRecord::Kind::ExitSignal) e.text = r->signal;
        events.push_back(std::move(e));
    }
}

std::ptrdiff_t position(const std::vector<Event>& events, ChannelRecord::Kind kind) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == kind) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

struct ChannelSeam : ::testing::Test {
    void SetUp() override {
        runtime::start();
        ASSERT_TRUE(sshd.started());
    }
    ParkedSession session(std::optional<std::uint16_t> port = std::nullopt) {
        LoginParams login{.addr = "127.0.0.1:" + std::to_string(port.value_or(sshd.port())),
                          .user = sshd.user(),
                          .keypath = sshd.key_path().string()};
        auto got = run_now(acquire_session(manager, "seam", std::move(login)));
        if (!got) {
            ADD_FAILURE() << got.error().to_string();
            return {};
        }
        return std::move(*got);
    }
    tolvarin::testing::SshLogin sshd{{.sshd = {.config = {"AcceptEnv TOLV_TEST_*"}}}};
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
};

using Kind = ChannelRecord::Kind;

TEST_F(ChannelSeam, RecordsKeepDataErrorsAndEventsInTheServersOrder) {
    auto s = session();
    ASSERT_TRUE(s.channel);
    auto fd = run_now(s.channel->start_records());
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_TRUE(run_now(s.channel->send_exec(
        "printf out1; sleep 0.2; printf err1 >&2; sleep 0.2; printf out2; exit 5")));
    const auto events = read_records(fd->get(), 20s);
    std::vector<std::string> data;
    for (const auto& e : events) {
        if (e.kind == Kind::Data) data.push_back("d:" + e.text);
        if (e.kind == Kind::ExtendedData) data.push_back("e:" + e.text);
    }
    EXPECT_EQ(data, (std::vector<std::string>{"d:out1", "e:err1", "d:out2"}));
    ASSERT_GE(position(events, Kind::RequestSuccess), 0) << "the exec's reply is an event";
    const auto status = position(events, Kind::ExitStatus);
    ASSERT_GE(status, 0);
    EXPECT_EQ(events[static_cast<std::size_t>(status)].text, "5");
    EXPECT_GE(position(events, Kind::Eof), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::Close);
    EXPECT_LT(status, static_cast<std::ptrdiff_t>(events.size()) - 1);
}

TEST_F(ChannelSeam, SignalWaitsForTheUnansweredExecInsteadOfOvertakingIt) {
    // libssh 0.10 keeps one request state per channel: the KILL is sent only once the exec
    // has been answered, so it reaches the running command (an early signal would find no
    // process). dropbear: OpenSSH refuses signals in sessions of root, the tests' user.
    tolvarin::testing::Dropbear dropbear(sshd.key());
    ASSERT_TRUE(dropbear.started());
    dropbear.trust_in(sshd.home() / ".ssh" / "known_hosts");
    auto s = session(dropbear.port());
    ASSERT_TRUE(s.channel);
    auto fd = run_now(s.channel->start_records());
    ASSERT_TRUE(fd);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_now(s.channel->send_exec("exec sleep 5")));
    ASSERT_TRUE(run_now(s.channel->send_signal("KILL")));
    const auto events = read_records(fd->get(), 20s);
    const auto reply = position(events, Kind::RequestSuccess);
    const auto killed = position(events, Kind::ExitSignal);
    ASSERT_GE(reply, 0);
    ASSERT_GE(killed, 0) << dropbear.log();
    EXPECT_LT(reply, killed);
    EXPECT_EQ(events[static_cast<std::size_t>(killed)].text, "KILL");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(ChannelSeam, EnvRequestsAlwaysWaitForTheServersAnswer) {
    // libssh 0.10 sends env with want-reply set: a variable outside AcceptEnv comes back as
    // a failure, one inside as success.
    auto s = session();
    ASSERT_TRUE(s.channel);
    EXPECT_TRUE(run_now(s.channel->request_env("TOLV_TEST_OK", "1")));
    EXPECT_FALSE(run_now(s.channel->request_env("NOT_ACCEPTED_Y", "1")));
    // The channel is still usable after a refusal.
    auto fd = run_now(s.channel->start_records());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(run_now(s.channel->send_exec("printf \"$TOLV_TEST_OK\"")));
    const auto events = read_records(fd->get(), 20s);
    const auto data = position(events, Kind::Data);
    ASSERT_GE(data, 0);
    EXPECT_EQ(events[static_cast<std::size_t>(data)].text, "1");
}

TEST_F(ChannelSeam, ADroppedChannelIsClosedAndEndsItsRemoteCommand) {
    // A call that goes away holding the only handle (a failed step, a task destroyed at
    // shutdown) must not leave the channel open on the connection.
    auto s = session();
    ASSERT_TRUE(s.channel);
    ASSERT_TRUE(run_now(s.channel->request_pty("xterm", 80, 24)));
    ASSERT_TRUE(run_now(s.channel->request_exec("exec sleep 619")));
    const auto runs = [] { return std::system("pgrep -f '[s]leep 619' >/dev/null") == 0; };
    ASSERT_TRUE(tolvarin::testing::eventually(runs, 10s));
    s.channel.reset();
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return !runs(); }, 20s));
    // The connection itself stays usable.
    auto next = run_now(s.connection->open_session());
    ASSERT_TRUE(next) << next.error().to_string();
}

}  // namespace
}  // namespace tolvarin::conn::ssh
