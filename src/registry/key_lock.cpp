#include "registry/key_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::registry {

namespace asio = boost::asio;

std::shared_ptr<KeyLock> KeyLock::make(std::weak_ptr<SshConnection> connection) {
    return std::shared_ptr<KeyLock>(new KeyLock(std::move(connection)));
}

void KeyLock::Guard::release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
}

std::optional<KeyLock::Guard> KeyLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Guard(shared_from_this());
}

asio::awaitable<KeyLock::Guard> KeyLock::lock() {
    // A limit that never passes keeps one code path for both waits.
    auto guard = co_await lock_for(std::chrono::hours(24 * 365 * 100));
    co_return std::move(*guard);
}

asio::awaitable<std::optional<KeyLock::Guard>> KeyLock::lock_for(
    std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    {
        std::lock_guard lock(mutex_);
        if (!held_) {
            held_ = true;
            co_return Guard(shared_from_this());
        }
        queue_.push_back(waiter);
    }
    asio::steady_timer timer(executor, limit);
    co_await (waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lock(mutex_);
    // A grant that raced with the timer still counts: the lock is ours.
    if (waiter->granted) co_return Guard(shared_from_this());
    waiter->abandoned = true;
    std::erase(queue_, waiter);
    co_return std::nullopt;
}

void KeyLock::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        while (!queue_.empty()) {
            auto w = queue_.front();
            queue_.pop_front();
            if (w->abandoned) continue;
            w->granted = true;
            next = std::move(w);
            break;
        }
        if (!next) held_ = false;
    }
    if (next) next->wake.try_send(boost::system::error_code{});
}

}  // namespace tolvarin::registry
