// SoftMap: a named map from identifier text to a live object, in two flavours.
//  - SlotMap: reserve, then fill; readers share the lock. A reservation whose guard is dropped
//    unused frees its identifier again, so a failed or abandoned start leaves nothing behind.
//  - ValueMap: insert and take under a plain lock.
// Errors are SoftMapError values naming the map and the id (registry/soft_map_error.hpp). Every
// lock is held for one lookup, insertion or removal only, never across a wait. Thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "registry/key_lock.hpp"
#include "registry/soft_map_error.hpp"

namespace tolvarin::registry {

template <class V>
class SlotMap : public std::enable_shared_from_this<SlotMap<V>> {
  public:
    // A reservation. Consumed by fill; dropping it unused removes the still-empty slot.
    class SlotGuard {
      public:
        SlotGuard(std::string id, std::shared_ptr<SlotMap> map)
            : id_(std::move(id)), map_(std::move(map)) {}
        SlotGuard(SlotGuard&&) noexcept = default;
        SlotGuard& operator=(SlotGuard&&) noexcept = delete;
        SlotGuard(const SlotGuard&) = delete;
        SlotGuard& operator=(const SlotGuard&) = delete;
        ~SlotGuard() {
            if (id_ && map_) map_->release_reservation(*id_);
        }

        [[nodiscard]] std::expected<void, SoftMapError> fill(std::shared_ptr<V> value) {
            if (!id_) {
                return std::unexpected(SoftMapError::slot_consumed());
            }
            std::string id = std::move(*id_);
            id_.reset();
            return map_->fill_slot(id, std::move(value));
        }

      private:
        std::optional<std::string> id_;
        std::shared_ptr<SlotMap> map_;
    };

    static std::shared_ptr<SlotMap> make(std::string_view name) {
        return std::shared_ptr<SlotMap>(new SlotMap(name));
    }

    [[nodiscard]] std::string_view name() const { return name_; }

    [[nodiscard]] std::expected<SlotGuard, SoftMapError> reserve(std::string_view id) {
        std::unique_lock lock(mutex_);
        if (slots_.contains(std::string(id))) {
            return std::unexpected(SoftMapError::already_exists(name_, id));
        }
        slots_.emplace(std::string(id), nullptr);
        lock.unlock();
        return SlotGuard(std::string(id), this->shared_from_this());
    }

    [[nodiscard]] std::expected<std::shared_ptr<V>, SoftMapError> get(std::string_view id) const {
        std::shared_lock lock(mutex_);
        auto it = slots_.find(std::string(id));
        if (it == slots_.end() || !it->second) {
            return std::unexpected(SoftMapError::not_found(name_, id));
        }
        return it->second;
    }

    [[nodiscard]] std::expected<std::shared_ptr<V>, SoftMapError> remove(std::string_view id) {
        std::shared_ptr<V> removed;
        bool present = false;
        {
            std::unique_lock lock(mutex_);
            auto it = slots_.find(std::string(id));
            if (it != slots_.end()) {
                present = true;
                removed = std::move(it->second);
                slots_.erase(it);
            }
        }
        if (!present || !removed) {
            return std::unexpected(SoftMapError::not_found(name_, id));
        }
        return removed;
    }

    // Removes the id's entry only when it holds `value`: a session that ends removes its own
    // entry, never one a newer start put under the same id. True when it removed it.
    bool remove_if_same(std::string_view id, const std::shared_ptr<V>& value) {
        std::shared_ptr<V> removed;
        std::unique_lock lock(mutex_);
        auto it = slots_.find(std::string(id));
        if (it == slots_.end() || it->second != value || !value) return false;
        removed = std::move(it->second);
        slots_.erase(it);
        lock.unlock();  // the value is released outside the lock
        return true;
    }

  private:
    explicit SlotMap(std::string_view name) : name_(name) {}

    std::expected<void, SoftMapError> fill_slot(const std::string& id, std::shared_ptr<V> value) {
        std::unique_lock lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end()) {
            return std::unexpected(SoftMapError::slot_removed(name_, id));
        }
        if (it->second) {
            return std::unexpected(SoftMapError::already_exists(name_, id));
        }
        it->second = std::move(value);
        return {};
    }

    void release_reservation(const std::string& id) {
        std::unique_lock lock(mutex_);
        auto it = slots_.find(id);
        if (it != slots_.end() && !it->second) slots_.erase(it);
    }

    std::string name_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<V>> slots_;
};

template <class V>
class ValueMap {
  public:
    explicit ValueMap(std::string_view name) : name_(name) {}

    [[nodiscard]] std::string_view name() const { return name_; }

    // A present id keeps its value; the offered one is released (closing a one-shot slot).
    [[nodiscard]] std::expected<void, SoftMapError> insert(std::string_view id, V value) {
        {
            std::lock_guard lock(mutex_);
            // try_emplace leaves `value` untouched when the key is present; it is then
            // released at return, outside the lock.
            auto [it, inserted] = values_.try_emplace(std::string(id), std::move(value));
            if (inserted) return {};
        }
        return std::unexpected(SoftMapError::already_exists(name_, id));
    }

    [[nodiscard]] std::expected<V, SoftMapError> take(std::string_view id) {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(id));
        if (it == values_.end()) {
            return std::unexpected(SoftMapError::not_found(name_, id));
        }
        V v = std::move(it->second);
        values_.erase(it);
        return v;
    }

    // Removes `id` if present, releasing its value outside the lock.
    void erase(std::string_view id) {
        std::optional<V> removed;
        {
            std::lock_guard lock(mutex_);
            auto it = values_.find(std::string(id));
            if (it == values_.end()) return;
            removed.emplace(std::move(it->second));
            values_.erase(it);
        }
    }

    [[nodiscard]] bool contains(std::string_view id) const {
        std::lock_guard lock(mutex_);
        return values_.contains(std::string(id));
    }

  protected:
    std::string name_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, V> values_;
};

// The map "ssh connections": per-key locks, each guarding a weak reference to the last
// connection made for that key.
class ConnectionLocks : public ValueMap<std::shared_ptr<KeyLock>> {
  public:
    // How long lock_key waits behind a holder before it starts a fresh lock.
    static constexpr std::chrono::seconds kLockKeyLimit{5};

    explicit ConnectionLocks(std::string_view name) : ValueMap(name) {}

    // The live connection remembered for `key`, or null; waits for the key's lock.
    boost::asio::awaitable<std::shared_ptr<SshConnection>> live_connection(std::string key);
    // Remembers `connection` for `key`, replacing the lock that was there.
    void remember_connection(std::string_view key,
                             const std::shared_ptr<SshConnection>& connection);
    // Holds the key's lock (creating it when absent); after kLockKeyLimit a fresh lock.
    boost::asio::awaitable<KeyLock::Guard> lock_key(std::string key);

  private:
    std::shared_ptr<KeyLock> lock_of(const std::string& key, bool create);
    void replace(const std::string& key, std::shared_ptr<KeyLock> lock);
};

}  // namespace tolvarin::registry
