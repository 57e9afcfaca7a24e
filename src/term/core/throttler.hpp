// The acknowledgement window of one output stream: how many bytes were sent to the page and not
// yet acknowledged, and a wait that holds the stream's pump while that count is at or above the
// threshold. Because the pump then stops reading, the back-pressure reaches the source (an SSH
// channel's window, a pseudo console's pipe) and the producing program blocks on its writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tolvarin::term {

// Byte counts of the window: 128 bits, so that a count can never wrap.
__extension__ using InFlight = unsigned __int128;

// The window of SSH and local terminals (10 MiB): it bounds the memory that unacknowledged
// output takes in the page.
inline constexpr InFlight kTerminalWindow = 10'485'760;
// The window of local command output, which is never held back.
inline constexpr InFlight kUnlimitedWindow = std::numeric_limits<InFlight>::max();
// How often a pump that stays blocked says so in the log.
inline constexpr std::chrono::seconds kBlockedWarningEvery{5};

// The decimal digits of a count.
[[nodiscard]] std::string to_decimal(InFlight value);

// A handle; copies share one state (the session's registry entry holds one, the pump another).
// Thread-safe: any method may be called from any thread or strand. The count changes only under
// the state's lock, and every change wakes every waiter.
class Throttler {
  public:
    // A window whose in-flight count starts at 0. `label` names the session in the warning.
    Throttler(InFlight threshold, std::string label);

    // The pump, after a successful send of `n` bytes: count += n, saturating at the maximum.
    void add_in_flight(InFlight n) const;
    // The page consumed `n` bytes: count -= n, or 0 when n is larger than the count.
    void ack(std::uint64_t n) const;
    // A stop: ack(2^64 - 1), which frees a waiting pump (short of a count above 2^64 - 1).
    void release() const;

    // The session's input command is about to pass keys to the source: the output that answers
    // them should not wait for a batch. The pump reads the count (inputs()) and lets one burst
    // leave early for each input noted.
    void note_input() const;
    [[nodiscard]] std::uint64_t inputs() const;

    // Completes as soon as count < threshold (at once when that already holds). An
    // acknowledgement that comes between the check and the sleep is not lost: the waiter is
    // registered under the same lock that the check reads. While it waits, every
    // kBlockedWarningEvery (restarted each time it starts waiting) it logs at warn
    // "<label>: throttler blocked for 5s, inflight=<count>B, threshold=<threshold>B".
    // Cancellable (terminal cancellation of the awaiting coroutine): it then leaves the waiters.
    [[nodiscard]] boost::asio::awaitable<void> wait() const;

    [[nodiscard]] InFlight in_flight() const;
    [[nodiscard]] InFlight threshold() const;
    [[nodiscard]] const std::string& label() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvarin::term
