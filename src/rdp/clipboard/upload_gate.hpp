// The bookkeeping of clipboard file uploads that a resize pauses: how many uploads run, whether
// new requests are held back, the held-back requests, and the notifications that report both.
// Threads: every object here may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tessel/cliprdr/file_contents.hpp"

namespace tolvarin::rdp::clipboard {

// Wakes every coroutine waiting at the moment of notify_waiters(); a wait begun later waits
// for the next one. A wait is cancelled like any Asio operation (for example by `||`).
class Notification {
  public:
    void notify_waiters();
    // Completes on the next notify_waiters() after the call began.
    boost::asio::awaitable<void> wait();

  private:
    std::mutex mutex_;
    std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

// The number of clipboard file uploads running.
class UploadTracker {
  public:
    [[nodiscard]] std::uint32_t active() const noexcept { return active_.load(); }
    void begin();
    void end();
    [[nodiscard]] Notification& progress() noexcept { return progress_; }

  private:
    std::atomic<std::uint32_t> active_{0};
    Notification progress_;
};

// Requests that arrived while uploads were paused, in arrival order.
class PausedUploads {
  public:
    void push(tessel::cliprdr::FileContentsRequest request);
    [[nodiscard]] std::vector<tessel::cliprdr::FileContentsRequest> take_all();
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<tessel::cliprdr::FileContentsRequest> requests_;
};

struct UploadGate {
    std::shared_ptr<UploadTracker> tracker;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<PausedUploads> paused_requests;
    std::shared_ptr<Notification> upload_notification;
    [[nodiscard]] static UploadGate make();
};

}  // namespace tolvarin::rdp::clipboard
