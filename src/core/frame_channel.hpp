// A small channel between the renderer (one sender) and the session loop (one receiver) whose
// sender can reserve a slot without waiting and later either use it or hand it back: the
// renderer decides whether it has anything to send only after it knows there is room. Asio's
// channels have no such reservation. Capacity 0 means unbounded.
//
// Thread safety: the sender and the receiver may live on different threads; each end is used
// by one thread at a time. Dropping the receiver closes the channel for the sender; dropping
// the sender lets the receiver drain what is queued and then see it closed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tolvarin::core {

namespace detail {
// The queue behind a channel: a ring of slots that grows by doubling only when full. A bounded
// channel sizes it once for its capacity, so sending and receiving never allocate (a deque
// would allocate a node every few values).
template <class T>
class RingQueue {
  public:
    void reserve(std::size_t n) {
        if (n > slots_.size()) regrow(n);
    }
    void push_back(T value) {
        if (count_ == slots_.size()) regrow(std::max<std::size_t>(4, 2 * slots_.size()));
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }
    [[nodiscard]] T pop_front() {
        T v = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return v;
    }
    void clear() {
        for (auto& s : slots_) s.reset();
        head_ = 0;
        count_ = 0;
    }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }

  private:
    void regrow(std::size_t n) {
        std::vector<std::optional<T>> grown(n);
        for (std::size_t i = 0; i < count_; ++i)
            grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(grown);
        head_ = 0;
    }
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    RingQueue<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t reserved = 0;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::function<void()> notify;  // called outside the lock after each send
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// One reserved slot: send() uses it, destruction hands it back.
template <class T>
class Permit {
  public:
    Permit(Permit&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->reserved;
    }
    // Queues the value in the reserved slot and wakes the receiver. A receiver that went away
    // meanwhile drops the value.
    void send(T value) {
        auto state = std::exchange(state_, nullptr);
        std::function<void()> notify;
        {
            std::lock_guard lock(state->mutex);
            --state->reserved;
            if (state->receiver_gone) return;
            state->items.push_back(std::move(value));
            notify = state->notify;
        }
        state->ready.notify_one();
        if (notify) notify();
    }

  private:
    friend class Sender<T>;
    explicit Permit(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

struct ChannelFull {};
struct ChannelClosed {};

template <class T>
class Sender {
  public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->ready.notify_all();
    }
    // A slot, or Full (every slot taken by queued values or reservations), or Closed (the
    // receiver is gone). Never waits.
    [[nodiscard]] std::variant<Permit<T>, ChannelFull, ChannelClosed> try_reserve() {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return ChannelClosed{};
        if (state_->capacity != 0 && state_->items.size() + state_->reserved >= state_->capacity)
            return ChannelFull{};
        ++state_->reserved;
        return Permit<T>{state_};
    }
    // Reserve and send at once; false when full or closed.
    bool try_send(T value) {
        auto r = try_reserve();
        auto* permit = std::get_if<Permit<T>>(&r);
        if (!permit) return false;
        permit->send(std::move(value));
        return true;
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->items.clear();
    }
    [[nodiscard]] std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop();
    }
    // Waits at most `limit` for a value; nothing on time-out or when the sender is gone and
    // everything has been received.
    [[nodiscard]] std::optional<T> recv_for(std::chrono::nanoseconds limit) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, limit,
                               [&] { return !state_->items.empty() || state_->sender_gone; });
        return pop();
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_gone && state_->items.empty();
    }
    [[nodiscard]] std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Called (on the sender's thread, outside the lock) after every send: the session loop
    // posts a wake-up to its own executor here.
    void set_notify(std::function<void()> notify) {
        std::lock_guard lock(state_->mutex);
        state_->notify = std::move(notify);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::optional<T> pop() {
        if (state_->items.empty()) return std::nullopt;
        return state_->items.pop_front();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    state->items.reserve(capacity);
    return {Sender<T>{state}, Receiver<T>{state}};
}

}  // namespace tolvarin::core
