// The acknowledgement window: a count behind a lock and a set of waiters, each with a wake slot
// (a channel of capacity one) that every change fills. A waiter registers under the lock that
// its check reads, so a change made after the check finds it registered and fills its slot.
#include "term/core/throttler.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/wake_token.hpp"
#include "term/core/log_target.hpp"

namespace tolvarin::term {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = kTermLogTarget;

using WakeSlot = core::WakeToken;

}  // namespace

struct Throttler::State {
    State(InFlight t, std::string l) : threshold(t), label(std::move(l)) {}

    // Applies `change` to the count under the lock, then fills every waiter's slot outside it.
    template <class Change>
    void update(Change change) {
        std::vector<std::shared_ptr<WakeSlot>> to_wake;
        {
            std::lock_guard lock(mutex);
            count = change(count);
            to_wake = waiters;
        }
        // A full slot already holds a wake-up; the waiter re-checks the count either way.
        for (const auto& slot : to_wake) slot->notify();
    }

    // Removes a waiter's slot from the set when its wait ends, however it ends.
    struct Registration {
        explicit Registration(State& s) : state(s) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() {
            if (!slot) return;
            std::lock_guard lock(state.mutex);
            std::erase(state.waiters, slot);
        }
        State& state;
        std::shared_ptr<WakeSlot> slot;
    };

    const InFlight threshold;
    const std::string label;
    mutable std::mutex mutex;
    InFlight count = 0;
    // Input calls seen; read by the pump without the lock.
    std::atomic<std::uint64_t> inputs{0};
    std::vector<std::shared_ptr<WakeSlot>> waiters;
};

std::string to_decimal(InFlight value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::ranges::reverse(digits);
    return digits;
}

Throttler::Throttler(InFlight threshold, std::string label)
    : state_(std::make_shared<State>(threshold, std::move(label))) {}

void Throttler::add_in_flight(InFlight n) const {
    state_->update([n](InFlight count) {
        return n > kUnlimitedWindow - count ? kUnlimitedWindow : count + n;
    });
}

void Throttler::ack(std::uint64_t n) const {
    state_->update([n](InFlight count) { return n >= count ? InFlight{0} : count - n; });
}

void Throttler::release() const {
    ack(std::numeric_limits<std::uint64_t>::max());
}

void Throttler::note_input() const {
    state_->inputs.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Throttler::inputs() const {
    return state_->inputs.load(std::memory_order_relaxed);
}

InFlight Throttler::in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
}

InFlight Throttler::threshold() const {
    return state_->threshold;
}
const std::string& Throttler::label() const {
    return state_->label;
}

asio::awaitable<void> Throttler::wait() const {
    using namespace asio::experimental::awaitable_operators;
    State& s = *state_;
    // Keeps the state alive while this coroutine waits, whatever happens to the handle.
    const std::shared_ptr<State> keep = state_;
    const auto executor = co_await asio::this_coro::executor;
    State::Registration registration(s);
    std::optional<asio::steady_timer> timer;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.count < s.threshold) co_return;
            if (!registration.slot) {
                registration.slot = std::make_shared<WakeSlot>(executor);
                s.waiters.push_back(registration.slot);
            }
        }
        // The warning period starts when the wait first blocks, and again at each warning.
        if (!timer) {
            timer.emplace(executor);
            timer->expires_after(kBlockedWarningEvery);
        }
        auto woke = co_await (registration.slot->wait() ||
                              timer->async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 0) continue;  // a change: check again
        InFlight count = 0;
        bool blocked = false;
        {
            std::lock_guard lock(s.mutex);
            count = s.count;
            blocked = count >= s.threshold;
        }
        if (blocked) {
            TLOG_WARN(kTarget, "{}: throttler blocked for 5s, inflight={}B, threshold={}B", s.label,
                      to_decimal(count), to_decimal(s.threshold));
        }
        timer->expires_after(kBlockedWarningEvery);
    }
}

}  // namespace tolvarin::term
