// Upload bookkeeping (see upload_gate.hpp).
#include "rdp/clipboard/upload_gate.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::rdp::clipboard {

void Notification::notify_waiters() {
    std::list<std::shared_ptr<boost::asio::steady_timer>> woken;
    {
        std::lock_guard lock(mutex_);
        woken.swap(waiters_);
    }
    // A timer is only touched on its own executor.
    for (auto& t : woken) {
        boost::asio::dispatch(t->get_executor(), [t] { t->cancel(); });
    }
}

boost::asio::awaitable<void> Notification::wait() {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back(timer);
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    // Still listed when the wait was cancelled from outside rather than notified.
    for (auto i = waiters_.begin(); i != waiters_.end(); ++i) {
        if (*i == timer) {
            waiters_.erase(i);
            break;
        }
    }
}

void UploadTracker::begin() {
    active_.fetch_add(1);
    progress_.notify_waiters();
}

void UploadTracker::end() {
    active_.fetch_sub(1);
    progress_.notify_waiters();
}

void PausedUploads::push(tessel::cliprdr::FileContentsRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<tessel::cliprdr::FileContentsRequest> PausedUploads::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
}

std::size_t PausedUploads::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

UploadGate UploadGate::make() {
    return UploadGate{std::make_shared<UploadTracker>(), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<PausedUploads>(), std::make_shared<Notification>()};
}

}  // namespace tolvarin::rdp::clipboard
