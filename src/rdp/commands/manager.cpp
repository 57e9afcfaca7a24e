#include "rdp/commands/manager.hpp"

namespace tolvarin::rdp {

RdpSessionHandle take_session_handle(ConnectedSession& connected) {
    RdpSessionHandle handle;
    handle.shutdown_tx.emplace(std::move(connected.shutdown_tx));
    handle.command_tx = std::move(connected.command_tx);
    handle.clipboard = connected.clipboard;
    handle.drives = connected.drives;
    handle.acked_seq = connected.counters.acked_seq;
    handle.next_seq = connected.counters.next_seq;
    handle.sent_seq = connected.counters.sent_seq;
    return handle;
}

bool NotFoundLimiter::should_log(std::string_view id, std::chrono::steady_clock::time_point now) {
    constexpr auto kInterval = std::chrono::seconds(1);
    std::lock_guard lock(mutex_);
    // Identifiers that have been quiet for a while are forgotten, so the table stays small.
    if (last_.size() > 1024)
        std::erase_if(last_, [&](const auto& e) { return now - e.second >= kInterval; });
    auto [it, inserted] = last_.try_emplace(std::string(id), now);
    if (inserted) return true;
    if (now - it->second < kInterval) return false;
    it->second = now;
    return true;
}

}  // namespace tolvarin::rdp
