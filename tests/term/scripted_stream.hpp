// A byte stream that plays a script, for feeding an output pump from memory: each step waits
// its delay (counted from the first read that asks for it, so a cancelled read does not restart
// it) and then delivers bytes, the end of the input or a failure. Reads are cancellable as
// descriptor reads are: a cancelled read delivers nothing and leaves its step for the next read,
// unless the step is marked to land while its cancellation is on its way. Like a non-blocking
// descriptor it also reads without waiting: a step whose delay has not passed yet is
// would_block.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarin::term::testing {

struct Step {
    enum class Kind { Data, End, Fail };
    Kind kind = Kind::Data;
    std::chrono::milliseconds delay{0};
    std::string bytes;  // Data: delivered over as many reads as it takes
    // Data: a read that is cancelled while waiting for this step still delivers it.
    bool lands_on_cancel = false;
    // Runs once, just before the step's first bytes are delivered (what a user does that
    // makes the source answer, say).
    std::function<void()> before = nullptr;
};

inline Step data(std::string bytes, std::chrono::milliseconds delay = {}) {
    return {Step::Kind::Data, delay, std::move(bytes), false, nullptr};
}
inline Step data_landing_on_cancel(std::string bytes, std::chrono::milliseconds delay) {
    return {Step::Kind::Data, delay, std::move(bytes), true, nullptr};
}
// `bytes` after `delay`, with `action` run just before they are delivered.
inline Step data_after(std::function<void()> action, std::string bytes,
                       std::chrono::milliseconds delay) {
    return {Step::Kind::Data, delay, std::move(bytes), false, std::move(action)};
}
inline Step end(std::chrono::milliseconds delay = {}) {
    return {Step::Kind::End, delay, {}, false, nullptr};
}
inline Step fail(std::chrono::milliseconds delay = {}) {
    return {Step::Kind::Fail, delay, {}, false, nullptr};
}

class ScriptedStream {
  public:
    using executor_type = boost::asio::any_io_executor;

    ScriptedStream(executor_type executor, std::vector<Step> steps)
        : executor_(std::move(executor)), timer_(executor_), steps_(std::move(steps)) {}

    [[nodiscard]] executor_type get_executor() const { return executor_; }

    // Reads started, reads cancelled, bytes delivered (readable from any thread).
    [[nodiscard]] std::size_t reads() const { return reads_.load(); }
    [[nodiscard]] std::size_t cancelled() const { return cancelled_.load(); }
    [[nodiscard]] std::size_t delivered() const { return delivered_.load(); }
    // True while a read is waiting for its step.
    [[nodiscard]] bool reading() const { return reading_.load(); }

    template <class Token>
    auto async_read_some(boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer into) {
                start_read(std::move(handler), into);
            },
            token, buffer);
    }

    // The read that never waits.
    std::size_t read_some(boost::asio::mutable_buffer into, boost::system::error_code& ec) {
        const auto now = std::chrono::steady_clock::now();
        if (index_ < steps_.size() && !due_) due_ = now + steps_[index_].delay;
        if (index_ < steps_.size() && now < *due_) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        auto [result, n] = finish_read({}, into);
        ec = result;
        return n;
    }

  private:
    template <class Handler>
    void start_read(Handler handler, boost::asio::mutable_buffer into) {
        namespace asio = boost::asio;
        ++reads_;
        reading_ = true;
        if (index_ < steps_.size() && !due_) {
            due_ = std::chrono::steady_clock::now() + steps_[index_].delay;
        }
        timer_.expires_at(due_.value_or(std::chrono::steady_clock::now()));
        auto slot = asio::get_associated_cancellation_slot(handler);
        timer_.async_wait(asio::bind_cancellation_slot(
            slot, [this, into, h = std::move(handler)](boost::system::error_code ec) mutable {
                auto [result, n] = finish_read(ec, into);
                reading_ = false;
                auto ex = asio::get_associated_executor(h, executor_);
                asio::dispatch(ex, asio::append(std::move(h), result, n));
            }));
    }

    std::pair<boost::system::error_code, std::size_t> finish_read(
        boost::system::error_code ec, boost::asio::mutable_buffer into) {
        namespace asio = boost::asio;
        if (index_ >= steps_.size()) return {asio::error::eof, 0};
        Step& step = steps_[index_];
        if (ec) {
            ++cancelled_;
            if (!(step.kind == Step::Kind::Data && step.lands_on_cancel)) return {ec, 0};
        }
        switch (step.kind) {
            case Step::Kind::End:
                next();
                return {asio::error::eof, 0};
            case Step::Kind::Fail:
                next();
                return {asio::error::broken_pipe, 0};
            case Step::Kind::Data:
                break;
        }
        if (step.before) std::exchange(step.before, nullptr)();
        const std::size_t n = std::min(into.size(), step.bytes.size() - offset_);
        std::memcpy(into.data(), step.bytes.data() + offset_, n);
        offset_ += n;
        delivered_ += n;
        if (offset_ == step.bytes.size()) next();
        return {{}, n};
    }

    void next() {
        ++index_;
        offset_ = 0;
        due_.reset();
    }

    executor_type executor_;
    boost::asio::steady_timer timer_;
    std::vector<Step> steps_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::optional<std::chrono::steady_clock::time_point> due_;
    std::atomic<std::size_t> reads_{0};
    std::atomic<std::size_t> cancelled_{0};
    std::atomic<std::size_t> delivered_{0};
    std::atomic<bool> reading_{false};
};

}  // namespace tolvarin::term::testing
