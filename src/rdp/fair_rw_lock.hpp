// An asynchronous readers-writer lock that grants in arrival order: a waiting exclusive holder
// keeps later shared holders waiting, so a stream of readers cannot hold off a writer. Waiting
// suspends the coroutine (never a thread); a cancelled wait leaves the lock consistent.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tolvarin::rdp {

class FairRwLock {
    struct Waiter;

  public:
    static constexpr std::size_t MAX_READERS = 536'870'911;

    class SharedGuard {
      public:
        SharedGuard() = default;
        explicit SharedGuard(FairRwLock* lock) : lock_(lock) {}
        SharedGuard(SharedGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        SharedGuard& operator=(SharedGuard&& o) noexcept;
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;
        ~SharedGuard() { unlock(); }
        void unlock();

      private:
        FairRwLock* lock_ = nullptr;
    };

    class UniqueGuard {
      public:
        UniqueGuard() = default;
        explicit UniqueGuard(FairRwLock* lock) : lock_(lock) {}
        UniqueGuard(UniqueGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        UniqueGuard& operator=(UniqueGuard&& o) noexcept;
        UniqueGuard(const UniqueGuard&) = delete;
        UniqueGuard& operator=(const UniqueGuard&) = delete;
        ~UniqueGuard() { unlock(); }
        void unlock();

      private:
        FairRwLock* lock_ = nullptr;
    };

    FairRwLock() = default;
    FairRwLock(const FairRwLock&) = delete;
    FairRwLock& operator=(const FairRwLock&) = delete;

    [[nodiscard]] boost::asio::awaitable<SharedGuard> lock_shared();
    [[nodiscard]] boost::asio::awaitable<UniqueGuard> lock();
    // How many wait for the lock now.
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

  private:
    boost::asio::awaitable<void> acquire(bool exclusive);
    void release(bool exclusive);
    void grant_locked();  // mutex_ held

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tolvarin::rdp
