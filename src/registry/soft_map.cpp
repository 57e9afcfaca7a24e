#include "registry/soft_map.hpp"

#include "core/log.hpp"

namespace tolvarin::registry {

namespace {
constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn";
}

std::shared_ptr<KeyLock> ConnectionLocks::lock_of(const std::string& key, bool create) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    if (!create) return nullptr;
    auto fresh = KeyLock::make();
    values_.emplace(key, fresh);
    return fresh;
}

void ConnectionLocks::replace(const std::string& key, std::shared_ptr<KeyLock> lock) {
    std::shared_ptr<KeyLock> old;
    {
        std::lock_guard guard(mutex_);
        auto& slot = values_[key];
        old = std::exchange(slot, std::move(lock));
    }
}

boost::asio::awaitable<std::shared_ptr<SshConnection>> ConnectionLocks::live_connection(
    std::string key) {
    auto lock = lock_of(key, false);
    if (!lock) co_return nullptr;
    auto guard = co_await lock->lock();
    co_return guard.connection().lock();
}

void ConnectionLocks::remember_connection(std::string_view key,
                                          const std::shared_ptr<SshConnection>& connection) {
    replace(std::string(key), KeyLock::make(connection));
}

boost::asio::awaitable<KeyLock::Guard> ConnectionLocks::lock_key(std::string key) {
    auto lock = lock_of(key, true);
    auto guard = co_await lock->lock_for(kLockKeyLimit);
    if (guard) co_return std::move(*guard);
    TLOG_WARN(kTarget, "{} softmap lock timeout, key: {}", name_, key);
    auto fresh = KeyLock::make();
    auto fresh_guard = fresh->try_lock();  // nobody else knows it yet: always free
    replace(key, fresh);
    co_return std::move(*fresh_guard);
}

}  // namespace tolvarin::registry
