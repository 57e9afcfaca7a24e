// KeyLock: an asynchronous lock that serves its waiters first come, first served and guards a
// weak reference to the last connection made for one key. Holding it is a KeyLockGuard.
// Thread-safe; waits never block a thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarin::conn {
class SshConnection;
}  // namespace tolvarin::conn

namespace tolvarin::registry {

using conn::SshConnection;

class KeyLock : public std::enable_shared_from_this<KeyLock> {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(std::shared_ptr<KeyLock> lock) : lock_(std::move(lock)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::move(other.lock_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        // The guarded weak reference; read and written only while the guard is held.
        [[nodiscard]] std::weak_ptr<SshConnection>& connection() { return lock_->connection_; }
        [[nodiscard]] const KeyLock* lock() const { return lock_.get(); }

      private:
        void release();
        std::shared_ptr<KeyLock> lock_;
    };

    static std::shared_ptr<KeyLock> make(std::weak_ptr<SshConnection> connection = {});

    // Waits without limit.
    boost::asio::awaitable<Guard> lock();
    // Waits at most `limit`; nothing when the limit passed (the place in the queue is given up).
    boost::asio::awaitable<std::optional<Guard>> lock_for(
        std::chrono::steady_clock::duration limit);
    // Takes the lock when it is free, without waiting.
    std::optional<Guard> try_lock();

  private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
        Wake wake;
        bool granted = false;
        bool abandoned = false;
    };

    explicit KeyLock(std::weak_ptr<SshConnection> connection)
        : connection_(std::move(connection)) {}
    void unlock();

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
    std::weak_ptr<SshConnection> connection_;
};

}  // namespace tolvarin::registry
