// A wake-up token between threads: notify() from any thread, wait() from one waiter at a time.
// A notify while nobody waits is kept (one at most) for the next wait. Waiters look at their
// own condition again after every wake, so a token is only a hint that something changed.
//
// Boost 1.81's channel has a fault this works around: once a wait on an empty buffered channel
// is cancelled (the other branch of an `||` won), the channel refuses try_send, so a notify
// before the next wait is dropped and that wait sleeps through the change it was meant for.
// A cancelled wait therefore resets the channel. A notify dropped before the reset is harmless:
// its change happened before it, and the waiter looks at its condition after the wait returns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarin::core {

class WakeToken {
  public:
    explicit WakeToken(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
    WakeToken(const WakeToken&) = delete;
    WakeToken& operator=(const WakeToken&) = delete;

    void notify() { (void)channel_.try_send(boost::system::error_code{}); }
    // Drops a kept notify.
    void clear() {
        (void)channel_.try_receive([](boost::system::error_code) {});
    }
    // Finishes after a notify (a kept one counts); false when the wait was cancelled.
    [[nodiscard]] boost::asio::awaitable<bool> wait() {
        auto [ec] =
            co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) co_return true;
        channel_.reset();
        co_return false;
    }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tolvarin::core
