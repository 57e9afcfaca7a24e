#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/clipboard/upload_gate.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::rdp::clipboard {

namespace asio = boost::asio;

void Notification::notify_waiters() {
    std::vector<std::shared_ptr<Wake>> woken;
    {
        std::lock_guard lock(mutex_);
        ++count_;
        woken.swap(waiters_);
    }
    for (auto& wake : woken) wake->try_send(boost::system::error_code{});
}

std::uint64_t Notification::notified_count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void Notification::forget(const std::shared_ptr<Wake>& wake) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, wake);
}

asio::awaitable<void> Notification::wait() {
    co_await wait_after(notified_count());
}

asio::awaitable<void> Notification::wait_after(std::uint64_t seen) {
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(mutex_);
        if (count_ != seen) co_return;
        waiters_.push_back(wake);
    }
    struct Guard {
        Notification& owner;
        const std::shared_ptr<Wake>& wake;
        ~Guard() { owner.forget(wake); }
    } guard{*this, wake};
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    // A given-up wait must not look like a notify to a caller that does not race it.
    if (ec) throw boost::system::system_error(ec);
}

void UploadTracker::begin() {
    active_.fetch_add(1);
    progress_.notify_waiters();
}

void UploadTracker::end() {
    std::uint32_t now = active_.load();
    while (now != 0 && !active_.compare_exchange_weak(now, now - 1)) {
    }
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
