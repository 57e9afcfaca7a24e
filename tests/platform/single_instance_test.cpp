#include "platform/single_instance.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

TEST(HandOverWire, RoundTripKeepsEveryArgumentWhole) {
    HandOver h{"/home/u", {"/usr/bin/tolvarin", "pty", "--cwd", "/a|b c", "", "\xff\xfe"}};
    auto decoded = decode_hand_over(encode_hand_over(h));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->cwd, h.cwd);
    EXPECT_EQ(decoded->args, h.args);
}

TEST(HandOverWire, MalformedMessagesAreRefused) {
    auto good = encode_hand_over({"/", {"p"}});
    struct Case {
        std::vector<std::byte> bytes;
        const char* error_part;
    };
    auto cut = [&](std::size_t n) {
        return std::vector<std::byte>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto bad_magic = good;
    bad_magic[0] = std::byte{'X'};
    auto long_field = good;
    long_field[8] = std::byte{0xff};  // the first field claims far more bytes than there are
    auto trailing = good;
    trailing.push_back(std::byte{0});
    auto zero_fields = good;
    zero_fields[4] = std::byte{0};
    const Case cases[] = {
        {cut(0), "not a hand-over"},   {cut(7), "not a hand-over"}, {bad_magic, "not a hand-over"},
        {cut(10), "has no length"},    {long_field, "exceeds"},     {trailing, "trailing"},
        {zero_fields, "out of range"},
    };
    for (const auto& c : cases) {
        auto r = decode_hand_over(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    // Every truncation of a valid message fails cleanly.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode_hand_over(cut(n)));
}

struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HandOver> list;
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return list.size() >= n; });
    }
};

TEST(SingleInstance, LaterLaunchHandsOverToTheFirst) {
    testing::TempDir dir;
    auto role = SingleInstance::Role::Independent;
    auto first = SingleInstance::acquire(dir.path(), "app.test", {}, role);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(role, SingleInstance::Role::Primary);
    Received got;
    (*first)->listen([&got](HandOver h) {
        std::lock_guard lock(got.mutex);
        got.list.push_back(std::move(h));
        got.cv.notify_all();
    });

    // The lock is per open file: a second acquire in this process is a later launch.
    auto later_role = SingleInstance::Role::Primary;
    auto later = SingleInstance::acquire(dir.path(), "app.test",
                                         {"/w", {"prog", "pty", "--cwd", "/x|y"}}, later_role);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later_role, SingleInstance::Role::HandedOver);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.list[0].cwd, "/w");
    EXPECT_EQ(got.list[0].args, (std::vector<std::string>{"prog", "pty", "--cwd", "/x|y"}));
}

// The stranger of PeersOfAnotherUserAreIgnored, in a process of its own run as another user:
// it hands over a command line and must get no answer.
constexpr const char* kStrangerEnv = "TOLVARIN_SINGLE_INSTANCE_TEST_STRANGER";

TEST(SingleInstanceStranger, IsDroppedUnanswered) {
    const char* sock = std::getenv(kStrangerEnv);
    if (!sock) GTEST_SKIP() << "run by SingleInstance.PeersOfAnotherUserAreIgnored only";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    // The listener may drop the stranger while it is still writing: a broken pipe is one
    // of the ways of being dropped, not a crash of the child.
    ::signal(SIGPIPE, SIG_IGN);
    auto msg = encode_hand_over({"/", {"prog", "pty", "--cwd", "/"}});
    const ssize_t sent = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    ASSERT_EQ(sent, static_cast<ssize_t>(msg.size()));
    char ack = 0;
    EXPECT_NE(::read(fd, &ack, 1), 1) << "the stranger was answered";
    ::close(fd);
}

TEST(SingleInstance, PeersOfAnotherUserAreIgnored) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    auto role = SingleInstance::Role::Independent;
    auto first = SingleInstance::acquire(dir.path(), "app.test", {}, role);
    ASSERT_TRUE(first);
    ASSERT_EQ(::chmod((*first)->socket_path().c_str(), 0777), 0);  // let the stranger connect
    Received got;
    (*first)->listen([&got](HandOver h) {
        std::lock_guard lock(got.mutex);
        got.list.push_back(std::move(h));
        got.cv.notify_all();
    });
    const std::string sock = (*first)->socket_path().string();
    testing::ChildProcess stranger({.argv = testing::this_program("SingleInstanceStranger.*"),
                                    .env_overrides = {std::string(kStrangerEnv) + "=" + sock},
                                    .output = dir.path() / "stranger.out",
                                    .user = 65534});
    ASSERT_TRUE(stranger.started()) << stranger.error();
    EXPECT_EQ(stranger.wait_exit(std::chrono::seconds(60)), 0) << stranger.output();
    // Silence is the point here: the stranger's hand-over must never arrive, so this waits
    // out the whole limit.
    EXPECT_FALSE(got.wait_for(1));
}

}  // namespace
}  // namespace tolvarin::platform
