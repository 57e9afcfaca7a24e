// The bookkeeping of clipboard file uploads that a resize reads and pauses: how many uploads
// run, whether new ones are paused, the requests that arrived while paused, and a notification
// that wakes whoever waits for one of those requests. The clipboard's upload tasks and the
// session loop share one `UploadGate`; every member may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "tessel/cliprdr/file_contents.hpp"

namespace tolvarin::rdp::clipboard {

// Wakes every current waiter at once. A wait that starts after a notify waits for the next
// one; `notified_count` and `wait_after` let a caller that checks a condition first close the
// gap between its check and its wait. A wait given up (cancelled, or the loser of `||`)
// leaves nothing behind.
class Notification {
  public:
    void notify_waiters();
    // Completes at the next notify_waiters().
    [[nodiscard]] boost::asio::awaitable<void> wait();
    // Completes at once when notify_waiters() ran since `notified_count()` returned `seen`,
    // else at the next one.
    [[nodiscard]] boost::asio::awaitable<void> wait_after(std::uint64_t seen);
    // How many times notify_waiters() has run.
    [[nodiscard]] std::uint64_t notified_count() const;

  private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void forget(const std::shared_ptr<Wake>& wake);

    mutable std::mutex mutex_;
    std::uint64_t count_ = 0;
    std::vector<std::shared_ptr<Wake>> waiters_;
};

// The number of clipboard file uploads running; each change notifies `progress()`.
class UploadTracker {
  public:
    [[nodiscard]] std::uint32_t active() const { return active_.load(); }
    void begin();
    // An end without a begin leaves the count at 0.
    void end();
    [[nodiscard]] Notification& progress() { return progress_; }

  private:
    std::atomic<std::uint32_t> active_{0};
    Notification progress_;
};

// Upload requests that came while uploads were paused, in arrival order.
class PausedUploads {
  public:
    void push(tessel::cliprdr::FileContentsRequest request);
    // Every request, oldest first, leaving none.
    [[nodiscard]] std::vector<tessel::cliprdr::FileContentsRequest> take_all();
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<tessel::cliprdr::FileContentsRequest> requests_;
};

// The four shared objects; the session's local clipboard holds one, and the resize code reads
// it. Copies share the same objects.
struct UploadGate {
    std::shared_ptr<UploadTracker> tracker;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<PausedUploads> paused_requests;
    std::shared_ptr<Notification> upload_notification;

    [[nodiscard]] static UploadGate make();
};

}  // namespace tolvarin::rdp::clipboard
