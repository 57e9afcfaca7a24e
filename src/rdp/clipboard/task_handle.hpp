// A detached task that its owner can stop: the task runs on a strand of its own with a
// cancellation slot bound; abort() emits a terminal cancellation on that strand, which ends
// the task at its next suspension point. Dropping the handle does not stop the task.
//
// Threads: abort() and done() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"

namespace tolvarin::rdp::clipboard {

class TaskHandle {
  public:
    TaskHandle() = default;

    // Starts `task` on a new strand of the runtime.
    template <class Awaitable>
    [[nodiscard]] static TaskHandle spawn(Awaitable task) {
        TaskHandle handle;
        handle.state_ =
            std::make_shared<State>(boost::asio::make_strand(runtime::io().get_executor()));
        auto state = handle.state_;
        boost::asio::co_spawn(
            state->strand, std::move(task),
            boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                state->finished.store(true);
            }));
        return handle;
    }

    [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
    [[nodiscard]] bool done() const noexcept { return !state_ || state_->finished.load(); }
    void abort() const {
        if (!state_) return;
        auto state = state_;
        boost::asio::dispatch(state->strand, [state] {
            if (!state->finished.load())
                state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

  private:
    struct State {
        explicit State(boost::asio::strand<boost::asio::io_context::executor_type> s)
            : strand(std::move(s)) {}
        boost::asio::strand<boost::asio::io_context::executor_type> strand;
        boost::asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace tolvarin::rdp::clipboard
