/*
 * Exercises the registry's keyed containers: reserve-then-fill slots, insert-and-take values, and
 * per-key coroutine locks with weakly held connections. Simple tests call a map directly; the
 * asynchronous ones spawn coroutines on a local io_context, let run() finish them and then compare
 * what they left behind. Those coroutines write into locals of the test body, so the locals must
 * outlive run(). Failures come back as error values, whose codes and texts are compared literally
 * because callers see them.
 */
#include "registry/soft_map.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/ssh/route/ssh_manager.hpp"

namespace tolvarin::registry {
namespace {

// The registry only holds references and never touches the connection: an owner of another
// type stands in for a live connection, through an aliasing pointer that is never dereferenced.
std::shared_ptr<SshConnection> stand_in_connection() {
    // The result shares the int's control block, so weak references expire once the last copy is
    // dropped, and what gets freed is the int, not a connection.
    auto owner = std::make_shared<int>(0);
    return {owner, reinterpret_cast<SshConnection*>(owner.get())};
}

namespace asio = boost::asio;

struct Thing {
    int n = 0;
};

TEST(SlotMap, ReservationProtocol) {
    auto map = SlotMap<Thing>::make("ssh channel");
    // The guard stays alive to the end of the test; destroying it unfilled would free `t1` and let
    // the second reserve succeed.
    auto first = map->reserve("t1");
    ASSERT_TRUE(first);
    auto second = map->reserve("t1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "already-exists");
    EXPECT_EQ(second.error().to_string(), "Resource already exists: ssh channel `t1`");

    // Reserved but not filled: invisible to get, same text as absent.
    auto reserved = map->get("t1");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().to_string(), "Resource not found: ssh channel `t1`");
    EXPECT_EQ(map->get("t2").error().to_string(), "Resource not found: ssh channel `t2`");

    // The second fill offers a Thing with n = 0, so reading 7 afterwards shows that the refused
    // fill left the stored value alone.
    ASSERT_TRUE(first->fill(std::make_shared<Thing>(Thing{7})));
    auto again = first->fill(std::make_shared<Thing>());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "internal-error");
    EXPECT_EQ(map->get("t1").value()->n, 7);
    EXPECT_FALSE(map->get("T1"));  // case-sensitive

    auto removed = map->remove("t1");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)->n, 7);
    EXPECT_FALSE(map->remove("t1"));
}

TEST(SlotMap, RemovingAReservationFailsTheFill) {
    auto map = SlotMap<Thing>::make("sftp channel");
    {
        auto guard = map->reserve("s1");
        ASSERT_TRUE(guard);
        // Removing a bare reservation reports not-found, since there is no value to hand back, yet
        // it still drops the slot, as the failing fill then shows.
        auto removed = map->remove("s1");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code(), "not-found");
        auto fill = guard->fill(std::make_shared<Thing>());
        ASSERT_FALSE(fill);
        EXPECT_EQ(fill.error().to_string(), "Resource not found: sftp channel `s1`: slot removed");
    }
    // An unused guard frees its id; a filled slot is never removed by its guard.
    {
        auto unused = map->reserve("s2");
    }
    EXPECT_TRUE(map->reserve("s2"));
    {
        auto g = map->reserve("s3");
        // The guard is destroyed at the end of this block, after the fill, so the later get checks
        // that its destructor leaves a filled slot in place.
        ASSERT_TRUE(g->fill(std::make_shared<Thing>()));
    }
    EXPECT_TRUE(map->get("s3"));
}

TEST(ValueMap, InsertAndTake) {
    // A move-only value type means insert and take have to transfer ownership; a copy would not
    // compile.
    ValueMap<std::unique_ptr<Thing>> map("raw channel");
    ASSERT_TRUE(map.insert("c1", std::make_unique<Thing>(Thing{1})));
    auto dup = map.insert("c1", std::make_unique<Thing>(Thing{2}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "Resource already exists: raw channel `c1`");
    auto taken = map.take("c1");
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)->n, 1);  // the first value was kept
    auto twice = map.take("c1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "Resource not found: raw channel `c1`");
}

TEST(ValueMap, RejectedOneShotSenderClosesItsSlot) {
    asio::io_context io;
    conn::Waiters waiters("waiters");
    auto [s1, r1] = core::OneShot<conn::ssh::auth::AuthResponse>::make(io.get_executor());
    auto [s2, r2] = core::OneShot<conn::ssh::auth::AuthResponse>::make(io.get_executor());
    ASSERT_TRUE(waiters.insert("p", std::move(s1)));
    // The map must destroy the sender it rejects. That ends the receive below without a value,
    // while the first sender stays registered under `p`.
    ASSERT_FALSE(waiters.insert("p", std::move(s2)));
    std::optional<bool> second_got_value;
    // The lambda is passed uncalled, so co_spawn keeps the closure and its captured references
    // alive for as long as the coroutine runs.
    asio::co_spawn(
        io,
        [&r = r2, &second_got_value]() -> asio::awaitable<void> {
            auto v = co_await r.receive();
            second_got_value = v.has_value();
        },
        asio::detached);
    io.run();
    // Unset means the coroutine never got past receive(), while false means that it ended with no
    // value.
    ASSERT_TRUE(second_got_value.has_value());
    EXPECT_FALSE(*second_got_value);
    EXPECT_TRUE(waiters.contains("p"));
}

// Taking the pointer by value lets the coroutine frame own the lock; the guard is released when
// the frame ends, after the timer.
asio::awaitable<void> hold_for(std::shared_ptr<KeyLock> lock, std::chrono::milliseconds d) {
    auto guard = co_await lock->lock();
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> lock_key_after_stuck_holder(ConnectionLocks& map,
                                                  std::vector<std::string>& log) {
    auto stuck = KeyLock::make();
    // value() throws if the insert fails. The detached spawn drops the exception, and the test
    // then fails on the short log.
    map.insert("k", stuck).value();
    auto held = co_await stuck->lock();  // a holder that never lets go
    auto start = std::chrono::steady_clock::now();
    std::string key = "k";
    auto guard = co_await map.lock_key(key);
    auto waited = std::chrono::steady_clock::now() - start;
    log.push_back(waited >= ConnectionLocks::kLockKeyLimit ? "waited limit" : "too early");
    log.push_back(guard.lock() != stuck.get() ? "fresh lock" : "old lock");
    // A third caller now queues on the fresh lock, which is held by `guard`.
    auto current = map.take("k").value();
    // Comparing addresses proves that the replacement was stored in the map, so later callers
    // queue behind `guard` and not behind the stuck holder.
    log.push_back(current.get() == guard.lock() ? "map has fresh" : "map has old");
}

TEST(ConnectionLocks, LockKeyGivesUpOnAStuckHolder) {
    asio::io_context io;
    ConnectionLocks map("ssh connections");
    std::vector<std::string> log;
    asio::co_spawn(io, lock_key_after_stuck_holder(map, log), asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"waited limit", "fresh lock", "map has fresh"}));
}

asio::awaitable<void> waiter(std::shared_ptr<KeyLock> lock, int n, std::vector<int>& order) {
    auto g = co_await lock->lock();
    order.push_back(n);
}

TEST(KeyLock, ServesWaitersInArrivalOrder) {
    asio::io_context io;
    auto lock = KeyLock::make();
    std::vector<int> order;
    // Spawned first, so it owns the lock for 20 ms while the five waiters queue up; without it
    // there might be no contention to order.
    asio::co_spawn(io, hold_for(lock, std::chrono::milliseconds(20)), asio::detached);
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, waiter(lock, i, order), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

asio::awaitable<void> live_connection_checks(ConnectionLocks& map, std::vector<std::string>& log) {
    std::string absent = "absent";
    std::string key = "key";
    auto none = co_await map.live_connection(absent);
    log.push_back(none ? "found" : "none");
    auto conn = stand_in_connection();
    map.remember_connection("key", conn);
    auto live = co_await map.live_connection(key);
    log.push_back(live == conn ? "same" : "other");
    // Both `live` and `conn` are strong references, so both must go before the weak one expires.
    // The map entry itself remains.
    live.reset();
    conn.reset();
    auto gone = co_await map.live_connection(key);
    log.push_back(gone ? "found" : "none");
    log.push_back(map.contains("key") ? "entry kept" : "entry gone");
}

TEST(ConnectionLocks, LiveConnectionFollowsTheWeakReference) {
    asio::io_context io;
    ConnectionLocks map("ssh connections");
    std::vector<std::string> log;
    asio::co_spawn(io, live_connection_checks(map, log), asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"none", "same", "none", "entry kept"}));
}

}  // namespace
}  // namespace tolvarin::registry
