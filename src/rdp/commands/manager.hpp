// The registry of live RDP sessions and one session's entry. Only the session task inserts and
// removes entries; every other RDP command looks its session up by identifier (exact,
// case-sensitive), uses the entry's senders and counters and lets go of the lock before it
// waits for anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/oneshot.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/connection/session_command.hpp"
#include "rdp/connection/session_seams.hpp"
#include "rdp/fair_rw_lock.hpp"

namespace tolvarin::rdp {

struct RdpSessionHandle {
    // Present until the first rdp_stop takes and fires it.
    std::optional<core::OneShot<std::monostate>::Sender> shutdown_tx;
    SessionCommandSender command_tx;
    std::shared_ptr<SessionClipboard> clipboard;
    std::shared_ptr<SessionDrives> drives;
    // The very counters of the session's frame delivery.
    std::shared_ptr<std::atomic<std::uint64_t>> acked_seq;
    std::shared_ptr<std::atomic<std::uint64_t>> next_seq;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_seq;
};

// rdp_ack's not-found record is written at most once per second per identifier: a page that
// keeps acknowledging a session that ended would otherwise flood the log.
class NotFoundLimiter {
  public:
    [[nodiscard]] bool should_log(std::string_view id, std::chrono::steady_clock::time_point now);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

// Managed state: created empty at set-up, lives for the whole process.
struct RdpManager {
    // Guards `sessions`: commands take it shared for a look-up (rdp_stop exclusively); the
    // session task takes it exclusively to register and through its whole clean-up.
    FairRwLock lock;
    std::unordered_map<std::string, RdpSessionHandle> sessions;
    NotFoundLimiter ack_not_found;
};

// The entry part of a connected session (moves the senders and seams out, shares the counters).
[[nodiscard]] RdpSessionHandle take_session_handle(ConnectedSession& connected);

}  // namespace tolvarin::rdp
