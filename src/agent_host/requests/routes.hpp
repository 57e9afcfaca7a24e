// The agent host's request registry: which action requests wait for the user, which completion
// route may answer each, with what, and the replay cache that keeps an id from being accepted
// twice. A decision reaches the waiting connection through a one-shot slot.
//
// Threads: one object per process, shared by reference count (the commands on the main thread,
// the connections and the sweeper on the workers). One lock guards the tables; it is held only
// for table work, never while a decision is sent, an event emitted or anything awaited, and
// never together with the terminal table's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/oneshot.hpp"
#include "shell/shell.hpp"

namespace tolvarin::agent_host {

// The replay cache holds at most this many ids. The endpoint serves at most
// kMaxConnections at once, so fewer requests than this can be pending and "full" means a
// flood of pending requests, not normal use.
inline constexpr std::size_t kReplayCacheCapacity = 4096;
// An action request lists 1 to this many actions.
inline constexpr std::size_t kMaxActions = 32;

// Reasons this registry produces itself.
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonCaptureDisabled = "approval_capture_disabled";
inline constexpr std::string_view kReasonTerminalClosed = "terminal_closed";

struct AgentHostRequest {
    std::string request_id;
    std::string route_id;
    std::string provider_id;
    std::string instance_id;
    std::string session_id;
    std::unordered_set<std::string> available_actions;
    std::uint64_t expires_at = 0;
};

// What a waiting connection receives, exactly once.
struct AgentHostDecision {
    enum class Kind { Action, Cancelled };
    Kind kind = Kind::Cancelled;
    // The action id (Action) or the reason (Cancelled).
    std::string text;

    [[nodiscard]] static AgentHostDecision action(std::string id) {
        return {Kind::Action, std::move(id)};
    }
    [[nodiscard]] static AgentHostDecision cancelled(std::string reason) {
        return {Kind::Cancelled, std::move(reason)};
    }
    friend bool operator==(const AgentHostDecision&, const AgentHostDecision&) = default;
};

using DecisionSlot = core::OneShot<AgentHostDecision>;

// register's outcomes besides an error: capture was off (nothing recorded), or the request
// waits and the receiver will get its decision.
struct CaptureDisabled {};
using Registration = std::variant<CaptureDisabled, DecisionSlot::Receiver>;

// The registry's errors are single messages with fixed texts (see the .cpp's table).
using RoutesError = std::string;

class AgentHostRoutes {
  public:
    // Capture is off and both tables are empty at first.
    AgentHostRoutes() = default;

    // The action ids of an "action_request" payload: {"availableActions": [{"actionId": ..}]}
    // with 1..32 elements of valid, distinct (case-sensitive) ids. Errors, first failing
    // check: "agent host action list is required", "invalid agent host action count",
    // "invalid agent host action id", "duplicate agent host action id".
    [[nodiscard]] static std::expected<std::unordered_set<std::string>, RoutesError>
    validate_actions(const shell::OrderedJson& payload);

    // With capture off: CaptureDisabled, nothing recorded. Otherwise records the id in the
    // replay cache (evicting the oldest id that is not pending when 4,096 are held) and the
    // request as pending, unclaimed, version 1. Errors: "duplicate agent host request",
    // "agent host replay cache is full" (nothing changes on either).
    [[nodiscard]] std::expected<Registration, RoutesError> register_request(
        AgentHostRequest request);

    // Errors leave the request as it was: "agent host request is unavailable",
    // "agent host route mismatch" (checked before the claim state), "agent host request
    // already claimed".
    [[nodiscard]] std::expected<void, RoutesError> claim(std::string_view request_id,
                                                         std::string_view route_id);

    // Removes a claimed request and sends it Action. Errors that leave it pending: "agent host
    // request is unavailable", "agent host request is not claimed", "unknown agent host
    // action", "stale agent host request version"; after the removal: "agent host waiter
    // disconnected".
    [[nodiscard]] std::expected<void, RoutesError> resolve(std::string_view request_id,
                                                           std::string_view action_id,
                                                           std::uint64_t expected_version);

    // Removes the request (claimed or not) and sends it Cancelled(reason). Errors: "agent host
    // request is unavailable"; "agent host waiter disconnected" (after the removal).
    [[nodiscard]] std::expected<void, RoutesError> cancel_by_id(std::string_view request_id,
                                                                std::string_view reason);

    // A provider's own cancellation: the three identities must be the request's, else "agent
    // host cancellation identity mismatch" and nothing changes; then cancel_by_id.
    [[nodiscard]] std::expected<void, RoutesError> cancel(std::string_view request_id,
                                                          std::string_view provider_id,
                                                          std::string_view instance_id,
                                                          std::string_view session_id,
                                                          std::string_view reason);

    // Switches capture. Switching off takes every pending request out and sends each
    // Cancelled("approval_capture_disabled"); returns them (empty when switching on). The
    // replay cache is untouched either way; no event is emitted.
    std::vector<AgentHostRequest> set_approval_capture_enabled(bool enabled);

    // Cancels with "terminal_closed" every pending request whose instance and session ids
    // are the terminal's, and emits "agent-host-cancelled" (reason form) to "main" for each
    // one it removed. Failures are swallowed. The terminal table's entry is the endpoint's
    // business (local_ipc's terminal_closed calls this after removing it).
    void cancel_terminal_requests(shell::App& app, std::string_view instance_id,
                                  std::string_view session_id);

    // Removes every request with expires_at <= now and sends it Cancelled("timeout"); one
    // lock section to collect, one per id to remove. The sweeper's step, public for tests.
    void sweep(std::uint64_t now);

    // Readers for tests and logs.
    [[nodiscard]] bool approval_capture_enabled() const;
    [[nodiscard]] std::size_t pending_count() const;
    [[nodiscard]] std::size_t replay_cache_size() const;
    [[nodiscard]] bool in_replay_cache(std::string_view request_id) const;
    [[nodiscard]] bool is_claimed(std::string_view request_id) const;

  private:
    struct PendingEntry {
        AgentHostRequest request;
        std::uint64_t version = 1;
        DecisionSlot::Sender waiter;
        bool claimed = false;
    };
    // Takes the entry out under the lock; null when absent.
    std::unique_ptr<PendingEntry> take(std::string_view request_id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, PendingEntry> pending_;
    // The replay cache: membership in `replay_`, age in `replay_order_` (oldest first), so
    // that eviction removes the oldest id that has ended.
    std::unordered_set<std::string> replay_;
    std::deque<std::string> replay_order_;
    bool approval_capture_enabled_ = false;
};

// The reason form of "agent-host-cancelled": keys in name order ("instanceId", "payload"
// {"reason"}, "providerId", "requestId", "sessionId", "type": "cancelled").
[[nodiscard]] shell::OrderedJson cancelled_reason_payload(const AgentHostRequest& request,
                                                          std::string_view reason);
// The same from the four identities.
[[nodiscard]] shell::OrderedJson cancelled_reason_payload(std::string_view provider_id,
                                                          std::string_view instance_id,
                                                          std::string_view session_id,
                                                          std::string_view request_id,
                                                          std::string_view reason);

// Emits "agent-host-cancelled" with `payload` to the window labelled "main".
[[nodiscard]] boost::asio::awaitable<void> agent_host_emit_cancelled(shell::App& app,
                                                                     shell::OrderedJson payload);

// The sweeper: a tick every second, the first at once, missed ticks caught up in a burst;
// each tick runs sweep() with the wall clock. Runs until its executor stops.
[[nodiscard]] boost::asio::awaitable<void> agent_host_sweeper(
    std::shared_ptr<AgentHostRoutes> routes);

}  // namespace tolvarin::agent_host
