// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_host/requests/routes.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_host/requests/emit_main.hpp"
#include "agent_host/requests/identity.hpp"
#include "core/runtime.hpp"
#include "platform/wall_clock.hpp"

namespace tolvarin::agent_host {
namespace {

namespace asio = boost::asio;
using Unexpected = std::unexpected<RoutesError>;

// Every message of the registry, in one place.
constexpr std::string_view kActionListRequired = "agent host action list is required";
constexpr std::string_view kActionCount = "invalid agent host action count";
constexpr std::string_view kActionId = "invalid agent host action id";
constexpr std::string_view kDuplicateAction = "duplicate agent host action id";
constexpr std::string_view kDuplicateRequest = "duplicate agent host request";
constexpr std::string_view kCacheFull = "agent host replay cache is full";
constexpr std::string_view kUnavailable = "agent host request is unavailable";
constexpr std::string_view kRouteMismatch = "agent host route mismatch";
constexpr std::string_view kAlreadyClaimed = "agent host request already claimed";
constexpr std::string_view kNotClaimed = "agent host request is not claimed";
constexpr std::string_view kUnknownAction = "unknown agent host action";
constexpr std::string_view kStaleVersion = "stale agent host request version";
constexpr std::string_view kIdentityMismatch = "agent host cancellation identity mismatch";
constexpr std::string_view kWaiterGone = "agent host waiter disconnected";

constexpr std::uint64_t kFirstVersion = 1;
constexpr auto kSweepPeriod = std::chrono::seconds(1);

Unexpected fail(std::string_view text) {
    return Unexpected(std::string(text));
}

}  // namespace

// Collects the action ids a payload offers, and refuses the whole list at the first bad element.
// "allow" and "deny" give a set of two; "allow" twice fails as a duplicate. A missing list and an
// empty one get different errors: the first is "required", the second a wrong count.
std::expected<std::unordered_set<std::string>, RoutesError> AgentHostRoutes::validate_actions(
    const shell::OrderedJson& payload) {
    if (!payload.is_object()) return fail(kActionListRequired);
    const auto list = payload.find("availableActions");
    if (list == payload.end() || !list->is_array()) return fail(kActionListRequired);
    if (list->empty() || list->size() > kMaxActions) return fail(kActionCount);
    std::unordered_set<std::string> ids;
    ids.reserve(list->size());
    for (const auto& element : *list) {
        if (!element.is_object()) return fail(kActionId);
        const auto id = element.find("actionId");
        if (id == element.end() || !id->is_string()) return fail(kActionId);
        const auto& text = id->get_ref<const std::string&>();
        if (!is_identity(text)) return fail(kActionId);
        // insert() reports false when the id is in the set already, which makes it the duplicate
        // check as well.
        if (!ids.insert(text).second) return fail(kDuplicateAction);
    }
    return ids;
}

// Enters a request as pending and unclaimed, and returns the receiving end on which its decision
// arrives. With capture off nothing is stored and the id is not remembered, so the same id can
// still be registered later. One lock covers the whole method: capture cannot be switched off
// between the flag check and the insertion.
std::expected<Registration, RoutesError> AgentHostRoutes::register_request(
    AgentHostRequest request) {
    std::lock_guard lock(mutex_);
    if (!approval_capture_enabled_) return CaptureDisabled{};
    // Ids stay in the replay set after their requests end, so this refuses a repeat of a finished
    // request as well as of a waiting one, until the id is evicted below.
    if (replay_.contains(request.request_id)) return fail(kDuplicateRequest);
    if (replay_.size() >= kReplayCacheCapacity) {
        // The oldest id whose request has ended goes; ids of waiting requests stay, so that
        // none of them can be sent twice.
        const auto ended =
            std::find_if(replay_order_.begin(), replay_order_.end(),
                         [&](const std::string& id) { return !pending_.contains(id); });
        if (ended == replay_order_.end()) return fail(kCacheFull);
        // The set and the order list must hold the same ids, so both lose this one. With a, b and
        // c in order of arrival and only a still pending, b goes and a keeps its place.
        replay_.erase(*ended);
        replay_order_.erase(ended);
    }
    auto [sender, receiver] = DecisionSlot::make(runtime::io().get_executor());
    replay_.insert(request.request_id);
    replay_order_.push_back(request.request_id);
    // The key is copied out first because the call below moves the request, and its request_id
    // with it, into the entry.
    std::string id = request.request_id;
    pending_.emplace(std::move(id),
                     PendingEntry{std::move(request), kFirstVersion, std::move(sender), false});
    return Registration(std::move(receiver));
}

// Marks a pending request as claimed, which resolve() demands before it accepts an action. The
// route must equal the one stored with the request. Nothing here undoes a claim: a second one
// fails even from the same route.
std::expected<void, RoutesError> AgentHostRoutes::claim(std::string_view request_id,
                                                        std::string_view route_id) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(std::string(request_id));
    if (it == pending_.end()) return fail(kUnavailable);
    if (it->second.request.route_id != route_id) return fail(kRouteMismatch);
    if (it->second.claimed) return fail(kAlreadyClaimed);
    it->second.claimed = true;
    return {};
}

// Ends a claimed request with one of its offered actions. A failed check leaves the entry pending,
// so the caller can try again with other values. Entries start at version 1: an expected version
// of 1 passes then, and 2 is stale.
std::expected<void, RoutesError> AgentHostRoutes::resolve(std::string_view request_id,
                                                          std::string_view action_id,
                                                          std::uint64_t expected_version) {
    DecisionSlot::Sender waiter;
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(std::string(request_id));
        if (it == pending_.end()) return fail(kUnavailable);
        const PendingEntry& entry = it->second;
        if (!entry.claimed) return fail(kNotClaimed);
        if (!entry.request.available_actions.contains(std::string(action_id))) {
            return fail(kUnknownAction);
        }
        if (entry.version != expected_version) return fail(kStaleVersion);
        // Sender and entry leave the map under one lock, so of two racing answers only the first
        // finds the request; the other gets "unavailable".
        waiter = std::move(it->second.waiter);
        pending_.erase(it);
    }
    // Sent after the lock is released, so code that the decision wakes can call the registry
    // without meeting a held mutex. A true result counts as a waiter that is gone; the entry is
    // already erased, so a retry gets "unavailable".
    if (waiter.send(AgentHostDecision::action(std::string(action_id)))) return fail(kWaiterGone);
    return {};
}

// Removing the entry decides who may answer the request: whoever gets it owns the sender, and
// later callers get null. It also lets the callers send without holding the lock.
std::unique_ptr<AgentHostRoutes::PendingEntry> AgentHostRoutes::take(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    auto node = pending_.extract(std::string(request_id));
    if (node.empty()) return nullptr;
    return std::make_unique<PendingEntry>(std::move(node.mapped()));
}

// Ends a request whether or not it was claimed, and checks nothing but the id; cancel() puts the
// identity check in front.
std::expected<void, RoutesError> AgentHostRoutes::cancel_by_id(std::string_view request_id,
                                                               std::string_view reason) {
    auto entry = take(request_id);
    if (!entry) return fail(kUnavailable);
    if (entry->waiter.send(AgentHostDecision::cancelled(std::string(reason)))) {
        return fail(kWaiterGone);
    }
    return {};
}

std::expected<void, RoutesError> AgentHostRoutes::cancel(std::string_view request_id,
                                                         std::string_view provider_id,
                                                         std::string_view instance_id,
                                                         std::string_view session_id,
                                                         std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(std::string(request_id));
        if (it == pending_.end()) return fail(kUnavailable);
        // Refers into the map, so it may be used only while the lock is held; another thread could
        // erase the entry afterwards.
        const AgentHostRequest& r = it->second.request;
        if (r.provider_id != provider_id || r.instance_id != instance_id ||
            r.session_id != session_id) {
            return fail(kIdentityMismatch);
        }
    }
    // Not atomic with the check: a request that ends in between is simply unavailable.
    return cancel_by_id(request_id, reason);
}

// Sets the flag and, when switching off, cancels the pending requests and returns them. Switching
// on returns an empty list and leaves pending requests alone. Switching off twice is harmless, as
// the second call finds an empty map.
std::vector<AgentHostRequest> AgentHostRoutes::set_approval_capture_enabled(bool enabled) {
    std::unordered_map<std::string, PendingEntry> taken;
    {
        std::lock_guard lock(mutex_);
        approval_capture_enabled_ = enabled;
        if (enabled) return {};
        // Emptied under the lock that set the flag: register_request() checks the flag under the
        // same lock, so no request can slip in between and be left waiting. The replay set is not
        // touched, so these ids still count as duplicates.
        taken.swap(pending_);
    }
    std::vector<AgentHostRequest> out;
    out.reserve(taken.size());
    for (auto& [id, entry] : taken) {
        (void)entry.waiter.send(AgentHostDecision::cancelled(std::string(kReasonCaptureDisabled)));
        out.push_back(std::move(entry.request));
    }
    return out;
}

// Cancels the requests of one terminal session and tells the main window about each. Matches are
// copied first because cancel_by_id() takes the lock itself and erases from the map walked here.
void AgentHostRoutes::cancel_terminal_requests(shell::App& app, std::string_view instance_id,
                                               std::string_view session_id) {
    std::vector<AgentHostRequest> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : pending_) {
            if (entry.request.instance_id == instance_id &&
                entry.request.session_id == session_id) {
                found.push_back(entry.request);
            }
        }
    }
    for (const auto& request : found) {
        // A request that was answered since the copy, or whose waiter is gone, gets no event.
        if (!cancel_by_id(request.request_id, kReasonTerminalClosed)) continue;
        post_emit_main(app, "agent-host-cancelled",
                       cancelled_reason_payload(request, kReasonTerminalClosed));
    }
}

// Cancels the requests whose time is up; now is in Unix milliseconds, the unit
// agent_host_sweeper() passes. The bound is inclusive: a request expiring at 5000 stays at 4999
// and goes at 5000. Ids are collected first, since take() locks again and changes the map.
void AgentHostRoutes::sweep(std::uint64_t now) {
    std::vector<std::string> expired;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : pending_) {
            if (entry.request.expires_at <= now) expired.push_back(id);
        }
    }
    for (const auto& id : expired) {
        auto entry = take(id);
        if (!entry) continue;  // decided meanwhile
        (void)entry->waiter.send(AgentHostDecision::cancelled(std::string(kReasonTimeout)));
    }
}

bool AgentHostRoutes::approval_capture_enabled() const {
    std::lock_guard lock(mutex_);
    return approval_capture_enabled_;
}
std::size_t AgentHostRoutes::pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}
std::size_t AgentHostRoutes::replay_cache_size() const {
    std::lock_guard lock(mutex_);
    return replay_.size();
}
bool AgentHostRoutes::in_replay_cache(std::string_view request_id) const {
    std::lock_guard lock(mutex_);
    return replay_.contains(std::string(request_id));
}
// False for an unknown or ended request too, not just for one that is pending and unclaimed.
bool AgentHostRoutes::is_claimed(std::string_view request_id) const {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(std::string(request_id));
    return it != pending_.end() && it->second.claimed;
}

// Builds the body of the "agent-host-cancelled" event. The reason sits one level down, in the
// object under "payload", while the ids and the type stand at the top.
shell::OrderedJson cancelled_reason_payload(std::string_view provider_id,
                                            std::string_view instance_id,
                                            std::string_view session_id,
                                            std::string_view request_id, std::string_view reason) {
    shell::OrderedJson reason_object = shell::OrderedJson::object();
    reason_object["reason"] = reason;
    shell::OrderedJson p = shell::OrderedJson::object();
    p["instanceId"] = instance_id;
    p["payload"] = std::move(reason_object);
    p["providerId"] = provider_id;
    p["requestId"] = request_id;
    p["sessionId"] = session_id;
    p["type"] = "cancelled";
    return p;
}

shell::OrderedJson cancelled_reason_payload(const AgentHostRequest& request,
                                            std::string_view reason) {
    return cancelled_reason_payload(request.provider_id, request.instance_id, request.session_id,
                                    request.request_id, reason);
}

asio::awaitable<void> agent_host_emit_cancelled(shell::App& app, shell::OrderedJson payload) {
    co_await emit_main(app, "agent-host-cancelled", std::move(payload));
}

// Runs sweep() once a second until the timer wait fails. The shared pointer keeps the registry
// alive as long as the loop does. The first tick is due at once, so the first sweep does not wait
// a second.
asio::awaitable<void> agent_host_sweeper(std::shared_ptr<AgentHostRoutes> routes) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks are counted from the start, not from the last wake-up: a late wake-up is followed
    // at once by the ticks it missed.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the runtime is stopping
        routes->sweep(platform::unix_time_millis());
        // Adds to the planned time, not to the current one. If the tick due at 1 s wakes at 3.5 s,
        // those due at 2 s and 3 s follow without waiting and the next wait ends at 4 s.
        next += kSweepPeriod;
    }
}

}  // namespace tolvarin::agent_host
