// The acknowledgement window: counting, waking and the blocked warning.
#include "term/core/throttler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/strand.hpp>

#include "term_fixture.hpp"

namespace tolvarin::term {
namespace {

using namespace std::chrono_literals;
using testing::finished_within;
using testing::start;

constexpr InFlight kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Throttler, CountsSaturateAndNeverWrap) {
    struct Step {
        enum { Add, Ack, Release } op;
        InFlight n;
        InFlight after;
    };
    const std::vector<Step> steps = {
        {Step::Add, 100, 100},
        {Step::Ack, 30, 70},
        {Step::Ack, 1000, 0},  // more than the count: 0
        {Step::Add, kUnlimitedWindow - 5, kUnlimitedWindow - 5},
        {Step::Add, 10, kUnlimitedWindow},               // saturates
        {Step::Release, 0, kUnlimitedWindow - kU64Max},  // a release takes 2^64 - 1 off
        {Step::Release, 0, kUnlimitedWindow - 2 * kU64Max},
        {Step::Ack, static_cast<std::uint64_t>(-1), kUnlimitedWindow - 3 * kU64Max},
    };
    Throttler t(kTerminalWindow, "ssh `t` c");
    for (const auto& s : steps) {
        switch (s.op) {
            case Step::Add:
                t.add_in_flight(s.n);
                break;
            case Step::Ack:
                t.ack(static_cast<std::uint64_t>(s.n));
                break;
            case Step::Release:
                t.release();
                break;
        }
        EXPECT_EQ(to_decimal(t.in_flight()), to_decimal(s.after));
    }
    Throttler copy = t;
    copy.add_in_flight(kUnlimitedWindow);
    EXPECT_EQ(t.in_flight(), kUnlimitedWindow);  // copies share one count
    EXPECT_EQ(to_decimal(kUnlimitedWindow), "340282366920938463463374607431768211455");
    EXPECT_EQ(to_decimal(0), "0");
}

TEST(Throttler, WaitHoldsAtTheThresholdAndAnyAckBelowItFrees) {
    runtime::start();
    Throttler t(kTerminalWindow, "pty `w`");
    t.add_in_flight(kTerminalWindow - 1);
    auto below = start(t.wait());
    EXPECT_TRUE(finished_within(below, 2000ms));  // below the threshold: at once

    t.add_in_flight(1);  // exactly at the threshold
    auto held = start(t.wait());
    EXPECT_FALSE(finished_within(held, 100ms));
    t.add_in_flight(0);  // a change that leaves it at the threshold wakes but does not free
    EXPECT_FALSE(finished_within(held, 50ms));
    t.ack(1);
    EXPECT_TRUE(finished_within(held, 2000ms));
}

TEST(Throttler, EveryWaiterWakesAndAStopFreesAtOnce) {
    runtime::start();
    Throttler t(kTerminalWindow, "ssh `s` c");
    t.add_in_flight(kTerminalWindow * 3);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(start(t.wait()));
    for (auto& w : waiters) EXPECT_FALSE(finished_within(w, 20ms));
    const auto before = std::chrono::steady_clock::now();
    t.release();
    for (auto& w : waiters) EXPECT_TRUE(finished_within(w, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(t.in_flight(), 0);
}

TEST(Throttler, NoAckBetweenTheCheckAndTheSleepIsLost) {
    runtime::start();
    // Many rounds of a waiter against an ack from another thread at the same moment: a lost
    // wake-up leaves a waiter hanging with the count below the threshold.
    for (int round = 0; round < 2000; ++round) {
        Throttler t(1, "race");
        t.add_in_flight(1);
        auto waiter = start(boost::asio::make_strand(runtime::io()), t.wait());
        std::thread acker([&t] { t.ack(1); });
        acker.join();
        ASSERT_TRUE(finished_within(waiter, 2000ms)) << "round " << round;
    }
}

TEST(Throttler, UnlimitedWindowNeverWaits) {
    runtime::start();
    Throttler t(kUnlimitedWindow, "exec");
    t.add_in_flight(kU64Max);
    t.add_in_flight(kU64Max);
    auto w = start(t.wait());
    EXPECT_TRUE(finished_within(w, 2000ms));
}

TEST(Throttler, BlockedFor12SecondsWarnsTwice) {
    testing::LogCapture log;
    ASSERT_TRUE(log.ok());
    runtime::start();
    Throttler t(kTerminalWindow, "ssh `slow` conn-1");
    t.add_in_flight(kTerminalWindow + 5);
    auto w = start(t.wait());
    // Acks that leave it blocked do not restart the warning's period.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(finished_within(w, 1000ms));
        t.ack(1);
    }
    EXPECT_FALSE(finished_within(w, 8000ms));  // 12 s in all
    t.release();
    ASSERT_TRUE(finished_within(w, 2000ms));
    // Acks of 1 at 1 s to 4 s leave 10,485,761 in flight; warnings come at 5 s and 10 s.
    EXPECT_EQ(log.count("throttler blocked"), 2u) << log.text();
    EXPECT_EQ(log.records("WARN",
                          "ssh `slow` conn-1: throttler blocked for 5s, "
                          "inflight=10485761B, threshold=10485760B"),
              2u)
        << log.text();
}

}  // namespace
}  // namespace tolvarin::term
