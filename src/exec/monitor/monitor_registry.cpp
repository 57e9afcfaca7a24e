// The monitor registry: identifiers, registration, the stop signal and the end-of-run guard.
#include "exec/monitor/monitor_registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::exec::monitor {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string_view mode_log_name(MonitorMode mode) {
    return mode == MonitorMode::Ssh ? "Ssh" : "Pty";
}

std::optional<MonitorMode> parse_mode(std::string_view text) {
    if (text == "ssh") return MonitorMode::Ssh;
    if (text == "pty") return MonitorMode::Pty;
    return std::nullopt;
}

bool is_monitor_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxMonitorIdBytes) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct DoneFlag::State {
    std::mutex mutex;
    bool value = false;
    bool sender_gone = false;
    std::vector<std::shared_ptr<Wake>> waiters;

    // Wakes every waiter; called without the lock.
    static void wake_all(std::vector<std::shared_ptr<Wake>> waiters) {
        for (auto& w : waiters) (void)w->try_send(boost::system::error_code{});
    }
};

std::pair<DoneFlag::Sender, DoneFlag::Receiver> DoneFlag::make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
}

asio::awaitable<bool> DoneFlag::Receiver::wait_true() const {
    auto s = state_;
    if (!s) co_return false;
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(s->mutex);
        if (s->value) co_return true;
        if (s->sender_gone) co_return false;
        s->waiters.push_back(wake);
    }
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(s->mutex);
    if (ec) std::erase(s->waiters, wake);
    co_return s->value;
}

bool DoneFlag::Receiver::is_true() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

DoneFlag::Sender& DoneFlag::Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}

void DoneFlag::Sender::raise() {
    if (!state_) return;
    std::vector<std::shared_ptr<Wake>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->value = true;
        waiters.swap(state_->waiters);
    }
    State::wake_all(std::move(waiters));
}

void DoneFlag::Sender::drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::vector<std::shared_ptr<Wake>> waiters;
    {
        std::lock_guard lock(s->mutex);
        s->sender_gone = true;
        waiters.swap(s->waiters);
    }
    State::wake_all(std::move(waiters));
}

std::optional<Registration> register_task(MonitorTable& table, std::string_view id,
                                          const asio::any_io_executor& ex) {
    std::lock_guard lock(table.mutex);
    if (table.tasks.contains(id)) return std::nullopt;
    auto [stop_tx, stop_rx] = core::OneShot<bool>::make(ex);
    auto [done_tx, done_rx] = DoneFlag::make();
    auto token = std::make_shared<const RunToken>();
    MonitorTask entry{std::move(stop_tx), token, std::move(done_rx)};
    table.tasks.emplace(std::string(id), std::move(entry));
    return Registration{std::move(stop_rx), std::move(token), std::move(done_tx)};
}

std::optional<DoneFlag::Receiver> signal_stop(MonitorTable& table, std::string_view id) {
    std::optional<StopSender> stop;
    DoneFlag::Receiver done;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.tasks.find(id);
        if (it == table.tasks.end()) return std::nullopt;
        stop = std::exchange(it->second.stop, std::nullopt);
        done = it->second.done;
        // The task may be gone already; a refused send is of no concern.
        if (stop) (void)stop->send(true);
    }
    return done;
}

void MonitorTaskGuard::release() {
    if (!table_) return;
    std::optional<MonitorTask> removed;
    {
        std::lock_guard lock(table_->mutex);
        auto it = table_->tasks.find(id_);
        if (it != table_->tasks.end() && it->second.token == token_) {
            removed = std::move(it->second);
            table_->tasks.erase(it);
        }
        // Raised under the lock, so a waiter that sees it finds the entry already gone.
        done_.raise();
    }
    done_.drop();
    table_.reset();
    token_.reset();
}

}  // namespace tolvarin::exec::monitor
