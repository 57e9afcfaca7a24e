// A one-shot slot: one sender hands one value to one receiver, across threads and strands.
// Dropping the sender without sending closes the slot (the receiver learns that no value will
// come); dropping or closing the receiver makes a later send fail and hands the value back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/wake_token.hpp"

namespace tolvarin::core {

template <class T>
class OneShot {
    struct State {
        explicit State(const boost::asio::any_io_executor& ex) : wake(ex) {}
        std::mutex mutex;
        std::optional<T> value;
        bool sender_gone = false;
        bool receiver_gone = false;
        WakeToken wake;
    };

  public:
    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // Hands `value` over; gives it back when the receiver has gone away (or was sent to).
        std::optional<T> send(T value) {
            if (!state_) return value;
            auto s = std::exchange(state_, nullptr);
            {
                std::lock_guard lock(s->mutex);
                if (s->receiver_gone) return value;
                s->value = std::move(value);
                s->sender_gone = true;
            }
            s->wake.notify();
            return std::nullopt;
        }

      private:
        void close() {
            if (!state_) return;
            auto s = std::exchange(state_, nullptr);
            {
                std::lock_guard lock(s->mutex);
                s->sender_gone = true;
            }
            s->wake.notify();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Waits for the value; nothing when the sender went away without sending, or when the
        // wait was cancelled. May be abandoned at any point; the slot stays consistent.
        boost::asio::awaitable<std::optional<T>> receive() {
            auto s = state_;
            if (!s) co_return std::nullopt;
            for (;;) {
                {
                    std::lock_guard lock(s->mutex);
                    if (s->value) co_return std::exchange(s->value, std::nullopt);
                    if (s->sender_gone) co_return std::nullopt;
                }
                const bool woken = co_await s->wake.wait();
                // Only a cancelled wait fails: the waiter gave up, so no value is taken.
                if (!woken) co_return std::nullopt;
            }
        }

        // Whether receive() would finish at once: a value waits or the sender went away.
        [[nodiscard]] bool settled() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->value.has_value() || state_->sender_gone;
        }

        // No value will be taken after this; a later send fails.
        void close() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
        }

      private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex) {
        auto s = std::make_shared<State>(ex);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace tolvarin::core
