// The wake-up token: a notify is kept for the next wait, also after a wait that another branch
// of an `||` cut short (the library's channel dropped that notify), and across threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/wake_token.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tolvarin::core::WakeToken;

asio::awaitable<void> after(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// True when the token's wait finishes before `limit`.
asio::awaitable<bool> woken_within(WakeToken& token, std::chrono::steady_clock::duration limit) {
    auto r = co_await (token.wait() || after(limit));
    co_return r.index() == 0 && std::get<0>(r);
}

// Cuts `cancelled_waits` waits short, notifies (and clears), then waits once more.
asio::awaitable<bool> notify_after_cancelled_waits(int cancelled_waits, bool clear,
                                                   std::chrono::steady_clock::duration limit) {
    WakeToken token(co_await asio::this_coro::executor);
    for (int i = 0; i < cancelled_waits; ++i) {
        auto wait = woken_within(token, 1ms);
        const bool woken = co_await std::move(wait);
        if (woken) co_return false;  // nobody notified yet
    }
    token.notify();
    if (clear) token.clear();
    auto wait = woken_within(token, limit);
    const bool woken = co_await std::move(wait);
    co_return woken;
}

// Until `rounds` changes were seen: a wait the other branch wins at once (as a busy loop's
// waits often are), a look at the change, and a long wait when there was none. False when a
// long wait timed out: its notify was lost.
asio::awaitable<bool> wait_for_changes(WakeToken& token, const std::atomic<int>& sent,
                                       std::atomic<int>& seen, int rounds) {
    while (seen.load() < rounds) {
        auto cut_short = woken_within(token, 0ms);
        (void)co_await std::move(cut_short);
        if (sent.load() > seen.load()) {
            seen.store(sent.load());
            continue;
        }
        auto wait = woken_within(token, 10s);
        const bool woken = co_await std::move(wait);
        if (!woken) co_return false;
    }
    co_return true;
}

TEST(WakeToken, KeepsANotifyForTheNextWaitAfterACancelledOne) {
    struct Case {
        const char* name;
        int cancelled_waits;  // waits cut short by a timer before the notify
        bool clear_after_notify;
        bool woken;
    };
    const Case cases[] = {
        {"notify before the first wait", 0, false, true},
        {"after one cancelled wait", 1, false, true},
        {"after several cancelled waits", 3, false, true},
        {"cleared", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // A cleared token must not wake; 100 ms is only how long "not woken" is watched.
        auto done =
            asio::co_spawn(io,
                           notify_after_cancelled_waits(c.cancelled_waits, c.clear_after_notify,
                                                        c.woken ? 10s : 100ms),
                           asio::use_future);
        io.run();
        EXPECT_EQ(done.get(), c.woken);
    }
}

// Another thread notifies at any moment, also between a wait cut short and the next one:
// every notify after the waiter last looked at the change wakes a later wait.
TEST(WakeToken, NoNotifyFromAnotherThreadIsLost) {
    constexpr int kRounds = 2000;
    asio::io_context io;
    WakeToken token(io.get_executor());
    std::atomic<int> sent{0};
    std::atomic<int> seen{0};
    std::thread notifier([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Each change is made before its notify, the order the token relies on.
            sent.store(i);
            token.notify();
            while (seen.load() < i) std::this_thread::yield();
        }
    });
    auto done = asio::co_spawn(io, wait_for_changes(token, sent, seen, kRounds), asio::use_future);
    io.run();
    notifier.join();
    EXPECT_TRUE(done.get()) << "a notify was lost after " << seen.load() << " rounds";
}

}  // namespace
