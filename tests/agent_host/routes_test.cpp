// The request registry in memory: the action list rules, the replay cache and its eviction,
// claim and resolve in their checking order, the cancellations and the sweep, and the payload
// of the cancellation event.
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_host/requests/routes.hpp"
#include "core/runtime.hpp"
#include "shell/testing/test_app.hpp"

namespace tolvarin::agent_host {
namespace {

using shell::OrderedJson;
using namespace std::chrono_literals;

// Builds `{"availableActions":[{"actionId":"A"},...]}` from the ids. Nothing is filtered, so
// duplicate and malformed ids reach the validator unchanged.
OrderedJson actions(std::initializer_list<std::string> ids) {
    OrderedJson list = OrderedJson::array();
    for (const auto& id : ids) list.push_back(OrderedJson{{"actionId", id}});
    return OrderedJson{{"availableActions", list}};
}

// The requests differ only in id and, where given, expiry; the cancel and claim tests rely on the
// fixed route, provider, terminal and session values. The default expiry is the largest possible
// value, so only tests that pass their own expiry depend on time.
AgentHostRequest request(std::string id, std::uint64_t expires_at = UINT64_MAX) {
    return {id, "route-1", "prov", "term-1", "session-1", {"allow", "deny"}, expires_at};
}

// The decision a receiver gets, or nothing within a second.
std::optional<AgentHostDecision> decision_of(DecisionSlot::Receiver& rx) {
    runtime::start();
    auto f = boost::asio::co_spawn(runtime::io(), rx.receive(), boost::asio::use_future);
    // A decision that never arrives turns into an empty optional, which equals no decision, so the
    // caller's comparison fails instead of hanging.
    if (f.wait_for(1s) != std::future_status::ready) return std::nullopt;
    return f.get();
}

// Registers a request that is expected to be accepted and hands its receiver to the caller. The
// caller must hold on to it: destroying the receiver means that the waiter is gone, and a later
// cancel or resolve then reports an error.
DecisionSlot::Receiver registered(AgentHostRoutes& routes, AgentHostRequest r) {
    auto got = routes.register_request(std::move(r));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    // Success has two forms, a receiver or `CaptureDisabled`. Anything but a receiver gives an
    // empty one here, because `std::get` would throw on the wrong alternative.
    if (!got || !std::holds_alternative<DecisionSlot::Receiver>(*got)) return {};
    return std::get<DecisionSlot::Receiver>(std::move(*got));
}

TEST(ValidateActions, TableOfPayloads) {
    const std::string id128(128, 'a');
    OrderedJson many = OrderedJson::array();
    // Ids a0 to a32 make 33 entries, one too many. Dropping the last from a copy leaves a0 to a31,
    // the largest accepted list, so both sides of the limit are tested with otherwise equal data.
    for (int i = 0; i < 33; ++i) many.push_back(OrderedJson{{"actionId", "a" + std::to_string(i)}});
    OrderedJson thirty_two = many;
    thirty_two.erase(thirty_two.size() - 1);
    struct Case {
        const char* name;
        OrderedJson payload;
        std::string error;  // empty: accepted
    };
    // Ids are compared with case, so "A" and "a" may stand together. Entries are checked one after
    // another: in "A", "A", "b c" the duplicate in second place is reported before the malformed
    // third id is reached.
    const Case cases[] = {
        {"not an object", OrderedJson::array(), "agent host action list is required"},
        {"no key", OrderedJson::object(), "agent host action list is required"},
        {"not an array", OrderedJson{{"availableActions", "x"}},
         "agent host action list is required"},
        {"empty", OrderedJson{{"availableActions", OrderedJson::array()}},
         "invalid agent host action count"},
        {"33", OrderedJson{{"availableActions", many}}, "invalid agent host action count"},
        {"32", OrderedJson{{"availableActions", thirty_two}}, ""},
        {"128-byte id", actions({id128}), ""},
        {"129-byte id", actions({id128 + "a"}), "invalid agent host action id"},
        {"space", actions({"a b"}), "invalid agent host action id"},
        {"slash", actions({"a/b"}), "invalid agent host action id"},
        {"empty id", actions({""}), "invalid agent host action id"},
        {"element not object", OrderedJson{{"availableActions", {1}}},
         "invalid agent host action id"},
        {"id not string", OrderedJson{{"availableActions", {{{"actionId", 1}}}}},
         "invalid agent host action id"},
        {"A and A", actions({"A", "A"}), "duplicate agent host action id"},
        {"A and a", actions({"A", "a"}), ""},
        {"first failure decides", actions({"A", "A", "b c"}), "duplicate agent host action id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = AgentHostRoutes::validate_actions(c.payload);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// With capture off, registration is not an error but returns `CaptureDisabled`. Remembering the id
// at that point would make the later registration of r1 fail as a duplicate.
TEST(Register, CaptureOffLeavesNoTraceAndTheIdWorksLater) {
    AgentHostRoutes routes;
    auto off = routes.register_request(request("r1"));
    ASSERT_TRUE(off.has_value());
    EXPECT_TRUE(std::holds_alternative<CaptureDisabled>(*off));
    EXPECT_EQ(routes.replay_cache_size(), 0u);
    EXPECT_EQ(routes.pending_count(), 0u);
    (void)routes.set_approval_capture_enabled(true);
    auto rx = registered(routes, request("r1"));
    EXPECT_EQ(routes.pending_count(), 1u);
    // Once registered, never again, even after it ended.
    ASSERT_TRUE(routes.cancel_by_id("r1", "x").has_value());
    // The request has already been cancelled, so the refusal comes from the remembered id and not
    // from a pending request.
    auto again = routes.register_request(request("r1"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "duplicate agent host request");
}

TEST(Register, FullCacheEvictsTheOldestEndedIdOnly) {
    AgentHostRoutes routes;
    (void)routes.set_approval_capture_enabled(true);
    // Keeps the receivers alive for the whole test. Without them the waiters would count as gone,
    // and the two cancellations below would return errors.
    std::vector<DecisionSlot::Receiver> waiting;
    for (std::size_t i = 0; i < kReplayCacheCapacity; ++i) {
        waiting.push_back(registered(routes, request("r" + std::to_string(i))));
    }
    // All pending: full, and nothing changes.
    auto full = routes.register_request(request("new"));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "agent host replay cache is full");
    // The refused id must not have been added, nor another one pushed out for it.
    EXPECT_EQ(routes.replay_cache_size(), kReplayCacheCapacity);
    // End two; the older of them goes first, the other stays.
    ASSERT_TRUE(routes.cancel_by_id("r10", "x").has_value());
    ASSERT_TRUE(routes.cancel_by_id("r5", "x").has_value());
    // Age goes by registration, not by when a request ended: r10 was cancelled first, yet r5 is
    // evicted because it was registered earlier.
    auto rx = registered(routes, request("new"));
    EXPECT_EQ(routes.replay_cache_size(), kReplayCacheCapacity);
    EXPECT_FALSE(routes.in_replay_cache("r5"));
    EXPECT_TRUE(routes.in_replay_cache("r10"));
    // r0 is the oldest id of all, but its request is still pending, so eviction has to pass over
    // it.
    EXPECT_TRUE(routes.in_replay_cache("r0"));
    EXPECT_TRUE(routes.in_replay_cache("new"));
    // The cache is full again, and r10 is now the only ended id left to make room.
    auto evicted_again = routes.register_request(request("r5"));
    EXPECT_TRUE(evicted_again.has_value()) << "an evicted id may register again";
}

// A request has to be claimed on its own route before it can be resolved, and a resolve needs a
// listed action and the current version. Each refused call must leave the request as it was, which
// is why the same r1 can be used to the end.
TEST(ClaimResolve, ErrorsInTheirOrderAndStateKept) {
    AgentHostRoutes routes;
    (void)routes.set_approval_capture_enabled(true);
    auto rx = registered(routes, request("r1"));
    EXPECT_EQ(routes.claim("nope", "route-1").error(), "agent host request is unavailable");
    EXPECT_EQ(routes.resolve("r1", "allow", 1).error(), "agent host request is not claimed");
    // The wrong route must not claim the request, or the correct claim that follows would be
    // refused.
    EXPECT_EQ(routes.claim("r1", "other").error(), "agent host route mismatch");
    ASSERT_TRUE(routes.claim("r1", "route-1").has_value());
    EXPECT_EQ(routes.claim("r1", "other").error(), "agent host route mismatch")
        << "route before claim state";
    EXPECT_EQ(routes.claim("r1", "route-1").error(), "agent host request already claimed");
    // Only "allow" and "deny" were registered. The version is right here and the action is right
    // in the next call, so each error has a single cause.
    EXPECT_EQ(routes.resolve("r1", "maybe", 1).error(), "unknown agent host action");
    EXPECT_EQ(routes.resolve("r1", "allow", 2).error(), "stale agent host request version");
    EXPECT_TRUE(routes.is_claimed("r1"));
    ASSERT_TRUE(routes.resolve("r1", "allow", 1).has_value());
    EXPECT_EQ(routes.pending_count(), 0u);
    // The decision was made before anyone waited for it, so the slot has to keep it until the
    // receiver asks.
    EXPECT_EQ(decision_of(rx), AgentHostDecision::action("allow"));
    EXPECT_EQ(routes.resolve("r1", "allow", 1).error(), "agent host request is unavailable");
}

TEST(Cancel, WaiterGoneIdentityMismatchAndClaimedRequests) {
    AgentHostRoutes routes;
    (void)routes.set_approval_capture_enabled(true);
    {
        // The receiver is destroyed at the closing brace while the request stays registered.
        auto gone = registered(routes, request("r-gone"));
    }
    // The cancellation can't be delivered and reports that, but the request is still removed, so
    // no dead entry stays pending.
    EXPECT_EQ(routes.cancel_by_id("r-gone", "x").error(), "agent host waiter disconnected");
    EXPECT_EQ(routes.pending_count(), 0u);

    auto rx = registered(routes, request("r1"));
    ASSERT_TRUE(routes.claim("r1", "route-1").has_value());
    // Each row has one wrong value out of three, which proves that provider, terminal and session
    // must all match.
    const char* mismatched[][3] = {{"other", "term-1", "session-1"},
                                   {"prov", "other", "session-1"},
                                   {"prov", "term-1", "other"}};
    for (const auto& ids : mismatched) {
        EXPECT_EQ(routes.cancel("r1", ids[0], ids[1], ids[2], "x").error(),
                  "agent host cancellation identity mismatch");
    }
    EXPECT_TRUE(routes.is_claimed("r1"));
    EXPECT_EQ(routes.cancel("nope", "prov", "term-1", "session-1", "x").error(),
              "agent host request is unavailable");
    // A claim doesn't protect a request from cancellation by the identity that owns it.
    ASSERT_TRUE(routes.cancel("r1", "prov", "term-1", "session-1", "mine").has_value());
    EXPECT_EQ(decision_of(rx), AgentHostDecision::cancelled("mine"));

    auto rx2 = registered(routes, request("r2"));
    {
        auto gone = registered(routes, request("r3"));
    }
    ASSERT_TRUE(routes.resolve("r2", "allow", 1).error() == "agent host request is not claimed");
    ASSERT_TRUE(routes.claim("r3", "route-1").has_value());
    // Claiming works without a waiter; the loss shows only when the decision is delivered. The
    // failed resolve removes r3, while the refused resolve of r2 kept it, hence the one pending
    // request below.
    EXPECT_EQ(routes.resolve("r3", "allow", 1).error(), "agent host waiter disconnected");
    EXPECT_EQ(routes.pending_count(), 1u);
}

TEST(Capture, SwitchingOffCancelsAllAndKeepsTheCache) {
    AgentHostRoutes routes;
    EXPECT_TRUE(routes.set_approval_capture_enabled(true).empty());
    auto a = registered(routes, request("a"));
    auto b = registered(routes, request("b"));
    // Switching off returns the requests it cancelled, here both, and each waiter still receives a
    // decision. Their ids stay in the replay cache.
    const auto taken = routes.set_approval_capture_enabled(false);
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(decision_of(a), AgentHostDecision::cancelled("approval_capture_disabled"));
    EXPECT_EQ(decision_of(b), AgentHostDecision::cancelled("approval_capture_disabled"));
    EXPECT_EQ(routes.replay_cache_size(), 2u);
    EXPECT_FALSE(routes.approval_capture_enabled());
}

TEST(Sweep, ExpiresAtOrBeforeNow) {
    AgentHostRoutes routes;
    (void)routes.set_approval_capture_enabled(true);
    auto due = registered(routes, request("due", 1000));
    auto later = registered(routes, request("later", 1001));
    // The limit is inclusive: an expiry of 1000 is due at 1000, while 1001 is kept.
    routes.sweep(1000);
    EXPECT_EQ(decision_of(due), AgentHostDecision::cancelled("timeout"));
    EXPECT_EQ(routes.pending_count(), 1u);
}

TEST(TerminalRequests, OnlyBothIdsMatchAndOneEventEach) {
    runtime::start();
    shell::testing::TestApp app;
    AgentHostRoutes routes;
    (void)routes.set_approval_capture_enabled(true);
    auto mine = registered(routes, request("mine"));
    auto r2 = request("other-session");
    // Same terminal but another session, so matching on the terminal alone would wrongly cancel
    // this request too.
    r2.session_id = "session-2";
    auto other = registered(routes, std::move(r2));
    routes.cancel_terminal_requests(app, "term-1", "session-1");
    EXPECT_EQ(decision_of(mine), AgentHostDecision::cancelled("terminal_closed"));
    EXPECT_EQ(routes.pending_count(), 1u);
    ASSERT_TRUE(app.wait_event("agent-host-cancelled"));
    app.pump();
    const auto events = app.events_named("agent-host-cancelled");
    // One event for the cancelled request and none for the one left pending.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "main");
    // Compared as text, so key order counts: here the keys are alphabetical, unlike the fixed
    // order that `event_payload` gives.
    EXPECT_EQ(
        events[0].payload,
        R"({"instanceId":"term-1","payload":{"reason":"terminal_closed"},"providerId":"prov",)"
        R"("requestId":"mine","sessionId":"session-1","type":"cancelled"})");
}

}  // namespace
}  // namespace tolvarin::agent_host
