#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/owned_fd.hpp"

namespace tolvarin::platform {
namespace {

std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

std::byte pattern(std::size_t i) {
    return static_cast<std::byte>((i * 31 + i / 4096) & 0xff);
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(OwnedFd, ClosesOnceAndHandsOverOnRelease) {
    auto p = make_pipe();
    ASSERT_TRUE(p) << p.error().message();
    const int r = p->read.get();
    const int w = p->write.get();
    {
        OwnedFd moved = std::move(p->read);
        EXPECT_FALSE(p->read.valid());
        EXPECT_TRUE(is_open(r));
        OwnedFd again;
        again = std::move(moved);
        EXPECT_TRUE(is_open(r));
    }
    EXPECT_FALSE(is_open(r));
    const int raw = p->write.release();
    EXPECT_EQ(raw, w);
    p->write.reset();  // empty: closes nothing
    EXPECT_TRUE(is_open(w));
    OwnedFd back(raw);
    EXPECT_TRUE(back.close());
    EXPECT_FALSE(is_open(w));
    EXPECT_TRUE(back.close()) << "closing an empty descriptor is no error";
}

// A writer blocked on a full pipe is interrupted by signals (installed without SA_RESTART, so
// write(2) really returns short or EINTR) while the reader takes small bites: every byte must
// still arrive once, in order.
TEST(FdIo, WriteAllSurvivesSignalsAndASlowReader) {
    struct sigaction sa{};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    auto p = make_pipe();
    ASSERT_TRUE(p);
    constexpr std::size_t kSize = 8 << 20;
    std::vector<std::byte> data(kSize);
    for (std::size_t i = 0; i < kSize; ++i) data[i] = pattern(i);

    std::atomic<bool> writing{true};
    std::expected<void, SysError> result;
    std::thread writer([&] {
        result = write_all(p->write.get(), data);
        p->write.reset();
        writing = false;
    });
    const pthread_t writer_handle = writer.native_handle();
    std::thread signaller([&] {
        while (writing) {
            ::pthread_kill(writer_handle, SIGUSR1);
            std::this_thread::yield();
        }
    });

    std::vector<std::byte> got;
    got.reserve(kSize);
    std::byte bite[777];
    for (;;) {
        auto n = read_some(p->read.get(), bite, deadline_in(std::chrono::seconds(20)));
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.insert(got.end(), bite, bite + *n);
    }
    writer.join();
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_GT(g_signals.load(), 0);
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == data) << "bytes lost, doubled or reordered";
}

TEST(FdIo, ReadsStopAtTheirLimits) {
    auto p = make_pipe();
    ASSERT_TRUE(p);
    ASSERT_TRUE(write_all(p->write.get(), std::string_view("abc")));

    // Nothing more comes and the writer stays: the time limit ends the wait.
    std::byte buf[8];
    const auto start = Clock::now();
    auto r = read_exact(p->read.get(), buf, deadline_in(std::chrono::milliseconds(150)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SysErrorKind::TimedOut) << r.error().message();
    EXPECT_EQ(r.error().done, 3u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(buf[0], std::byte{'a'});

    // The writer goes: end of stream, with the count of what came.
    ASSERT_TRUE(write_all(p->write.get(), std::string_view("de")));
    p->write.reset();
    auto e = read_exact(p->read.get(), buf);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, SysErrorKind::EndOfStream);
    EXPECT_EQ(e.error().message(), "read: end of stream after 2 of 8 bytes");

    // A whole-stream read refuses more than its limit.
    auto q = make_pipe();
    ASSERT_TRUE(q);
    ASSERT_TRUE(write_all(q->write.get(), std::string(1001, 'x')));
    q->write.reset();
    auto big = read_to_end(q->read.get(), 1000, deadline_in(std::chrono::seconds(5)));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, SysErrorKind::TooLarge);
}

TEST(FdIo, WriteToAGoneReaderIsAnErrorNotASignal) {
    auto p = make_pipe();
    ASSERT_TRUE(p);
    p->read.reset();
    // SIGPIPE blocked for this thread, as the process ignores it in the application.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    auto w = write_all(p->write.get(), std::string_view("x"));
    timespec zero{};
    (void)::sigtimedwait(&set, nullptr, &zero);  // drop the pending SIGPIPE
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, EPIPE);
    EXPECT_EQ(w.error().message(), "write: Broken pipe");
}

// A non-blocking descriptor that fills up is waited on, and the deadline bounds that wait.
TEST(FdIo, WriteAllWaitsOnAFullNonBlockingPipeUntilTheDeadline) {
    auto p = make_pipe();
    ASSERT_TRUE(p);
    ASSERT_EQ(::fcntl(p->write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string big(1 << 20, 'y');
    auto w = write_all(p->write.get(), big, deadline_in(std::chrono::milliseconds(100)));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, SysErrorKind::TimedOut);
    EXPECT_GT(w.error().done, 0u);
    EXPECT_LT(w.error().done, big.size());
}

}  // namespace
}  // namespace tolvarin::platform
