#include "rdp/fair_rw_lock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::rdp {

namespace asio = boost::asio;

struct FairRwLock::Waiter {
    Waiter(const asio::any_io_executor& ex, bool is_exclusive)
        : exclusive(is_exclusive), wake(ex, 1) {}
    bool exclusive;
    bool granted = false;  // under the lock's mutex
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

FairRwLock::SharedGuard& FairRwLock::SharedGuard::operator=(SharedGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void FairRwLock::SharedGuard::unlock() {
    if (auto* l = std::exchange(lock_, nullptr)) l->release(false);
}

FairRwLock::UniqueGuard& FairRwLock::UniqueGuard::operator=(UniqueGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void FairRwLock::UniqueGuard::unlock() {
    if (auto* l = std::exchange(lock_, nullptr)) l->release(true);
}

asio::awaitable<FairRwLock::SharedGuard> FairRwLock::lock_shared() {
    co_await acquire(false);
    co_return SharedGuard(this);
}

asio::awaitable<FairRwLock::UniqueGuard> FairRwLock::lock() {
    co_await acquire(true);
    co_return UniqueGuard(this);
}

asio::awaitable<void> FairRwLock::acquire(bool exclusive) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        // Granted at once only when nobody waits before us: arrival order is kept.
        if (queue_.empty()) {
            if (exclusive && !writer_ && readers_ == 0) {
                writer_ = true;
                co_return;
            }
            if (!exclusive && !writer_ && readers_ < MAX_READERS) {
                ++readers_;
                co_return;
            }
        }
        waiter = std::make_shared<Waiter>(executor, exclusive);
        queue_.push_back(waiter);
    }
    auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return;
    // The wait was cancelled: give back what may have been granted meanwhile, or leave the queue.
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) {
            queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
            grant_locked();
        }
    }
    if (granted) release(exclusive);
    throw boost::system::system_error(ec);
}

void FairRwLock::release(bool exclusive) {
    std::lock_guard lock(mutex_);
    if (exclusive) {
        writer_ = false;
    } else {
        --readers_;
    }
    grant_locked();
}

void FairRwLock::grant_locked() {
    while (!queue_.empty()) {
        auto& front = queue_.front();
        if (front->exclusive) {
            if (writer_ || readers_ != 0) return;
            writer_ = true;
        } else {
            if (writer_ || readers_ >= MAX_READERS) return;
            ++readers_;
        }
        front->granted = true;
        front->wake.try_send(boost::system::error_code{});
        queue_.pop_front();
    }
}

}  // namespace tolvarin::rdp
