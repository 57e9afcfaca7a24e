// Upload bookkeeping: the notification wakes every current waiter and only them, a given-up
// wait leaves nothing behind, the tracker's count never wraps, paused requests keep their
// order, and copies of the gate share their objects.
#include "rdp/clipboard/upload_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvarin::rdp::clipboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Both references are held across the suspension, so the notification and the counter must outlive
// the coroutine. The count rises only once the wait has completed, which makes it a measure of
// waiters resumed, not of waits begun.
asio::awaitable<void> wait_and_count(Notification& n, int& woken) {
    co_await n.wait();
    ++woken;
}

// Runs the context until nothing is ready, without letting time pass.
void settle(asio::io_context& io) {
    // A context that ran out of work is left stopped, and poll() would then return at once without
    // running newly spawned coroutines.
    io.restart();
    io.poll();
}

TEST(Notification, WakesEveryCurrentWaiterAndNotLaterOnes) {
    asio::io_context io;
    Notification n;
    int woken = 0;
    asio::co_spawn(io, wait_and_count(n, woken), asio::detached);
    asio::co_spawn(io, wait_and_count(n, woken), asio::detached);
    // co_spawn only queues the coroutines; this pass runs them up to their wait, so that both are
    // registered before the notify.
    settle(io);
    EXPECT_EQ(woken, 0);
    n.notify_waiters();
    settle(io);
    EXPECT_EQ(woken, 2);
    // A wait that starts after the notify waits for the next one.
    asio::co_spawn(io, wait_and_count(n, woken), asio::detached);
    settle(io);
    EXPECT_EQ(woken, 2);
    n.notify_waiters();
    settle(io);
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(n.notified_count(), 2u);
}

asio::awaitable<void> wait_after_and_count(Notification& n, std::uint64_t seen, int& woken) {
    co_await n.wait_after(seen);
    ++woken;
}

TEST(Notification, WaitAfterCountsANotifySinceTheCheck) {
    asio::io_context io;
    Notification n;
    // Taken before the notify, so the count has moved past `seen` when the wait starts and
    // wait_after completes without a further notify.
    const auto seen = n.notified_count();
    n.notify_waiters();  // between a caller's check and its wait
    int woken = 0;
    asio::co_spawn(io, wait_after_and_count(n, seen, woken), asio::detached);
    settle(io);
    EXPECT_EQ(woken, 1);
    // The count is read afresh here and already includes the first notify, so this wait stays
    // pending until the second one.
    asio::co_spawn(io, wait_after_and_count(n, n.notified_count(), woken), asio::detached);
    settle(io);
    EXPECT_EQ(woken, 1);
    n.notify_waiters();
    settle(io);
    EXPECT_EQ(woken, 2);
}

asio::awaitable<int> race_with_timer(Notification& n) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // The operator cancels the losing wait and completes when both have ended; index 0 stands for
    // the notification, 1 for the timer.
    auto r = co_await (n.wait() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
}

TEST(Notification, AGivenUpWaitLeavesNothingBehind) {
    asio::io_context io;
    Notification n;
    auto f = asio::co_spawn(io, race_with_timer(n), asio::use_future);
    // Blocks until the race is over, so the future is ready below and get() cannot hang.
    io.run();
    EXPECT_EQ(f.get(), 1);  // the timer won
    n.notify_waiters();     // no waiter left to wake
    int woken = 0;
    asio::co_spawn(io, wait_and_count(n, woken), asio::detached);
    settle(io);
    n.notify_waiters();
    settle(io);
    EXPECT_EQ(woken, 1);
}

TEST(Notification, NotifyFromAnotherThreadWakesTheWaiter) {
    asio::io_context io;
    Notification n;
    int woken = 0;
    asio::co_spawn(io, wait_and_count(n, woken), asio::detached);
    settle(io);
    std::thread other([&] { n.notify_waiters(); });
    io.restart();
    // The time limit turns a lost wake-up into a failed expectation instead of a hang.
    io.run_for(5s);  // ends as soon as the waiter has finished
    other.join();
    EXPECT_EQ(woken, 1);
}

// One wait per change: the coroutine must be waiting again before the next change, or that change
// goes uncounted. The test therefore settles after each of begin, begin and end, which gives 3.
asio::awaitable<void> count_progress(UploadTracker& t, int& seen) {
    for (int i = 0; i < 3; ++i) {
        co_await t.progress().wait();
        ++seen;
    }
}

TEST(UploadTracker, CountsUploadsAndNotifiesEachChange) {
    asio::io_context io;
    UploadTracker t;
    int seen = 0;
    asio::co_spawn(io, count_progress(t, seen), asio::detached);
    settle(io);
    t.begin();
    settle(io);
    t.begin();
    settle(io);
    EXPECT_EQ(t.active(), 2u);
    t.end();
    settle(io);
    EXPECT_EQ(t.active(), 1u);
    EXPECT_EQ(seen, 3);
    t.end();
    // The count goes 2, 1, 0 over the three ends and then stays at 0, where an unsigned decrement
    // would wrap to a huge value.
    t.end();  // one end too many stays at 0
    EXPECT_EQ(t.active(), 0u);
}

tessel::cliprdr::FileContentsRequest request(std::uint32_t stream) {
    tessel::cliprdr::FileContentsRequest r;
    r.stream_id = stream;
    return r;
}

TEST(PausedUploads, KeepArrivalOrderAndEmptyOnTake) {
    PausedUploads p;
    // The ids are in neither rising nor falling order, so a container that sorted them or reversed
    // them would fail the checks below.
    for (std::uint32_t s : {7u, 3u, 9u}) p.push(request(s));
    EXPECT_EQ(p.size(), 3u);
    const auto taken = p.take_all();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].stream_id, 7u);
    EXPECT_EQ(taken[1].stream_id, 3u);
    EXPECT_EQ(taken[2].stream_id, 9u);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.take_all().empty());
}

TEST(UploadGate, CopiesShareTheirObjects) {
    const auto gate = UploadGate::make();
    // Fatal on a null member, since the lines below dereference all four or their copies.
    ASSERT_TRUE(gate.tracker && gate.paused && gate.paused_requests && gate.upload_notification);
    EXPECT_FALSE(gate.paused->load());
    // Copies the pointers, not the objects: each change made through `copy` must show through
    // `gate`.
    auto copy = gate;
    copy.paused->store(true);
    copy.tracker->begin();
    copy.paused_requests->push(request(1));
    EXPECT_TRUE(gate.paused->load());
    EXPECT_EQ(gate.tracker->active(), 1u);
    EXPECT_EQ(gate.paused_requests->size(), 1u);
}

}  // namespace
}  // namespace tolvarin::rdp::clipboard
