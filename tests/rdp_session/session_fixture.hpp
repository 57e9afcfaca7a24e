// A session's frame, output and input state without a connection: the write queue's receiving
// end is read directly, frameCh and pointerCh record what reaches them (and can refuse), and
// the active stage is built from a connection result that never met a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rdp/session/frame.hpp"
#include "rdp/session/input.hpp"
#include "rdp/session/output_handler.hpp"
#include "rdp/session/state.hpp"
#include "shell/shell.hpp"

namespace tolvarin::rdp::session::testing {

using Bytes = std::vector<std::uint8_t>;

class RecordingSink final : public shell::Channel::Sink {
  public:
    bool send(std::uint32_t, shell::ChannelMessage message) override {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        auto& raw = std::get<std::vector<std::byte>>(message);
        Bytes b(raw.size());
        std::memcpy(b.data(), raw.data(), raw.size());
        messages_.push_back(std::move(b));
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    [[nodiscard]] std::vector<Bytes> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Bytes> messages_;
    bool open_ = true;
};

inline tessel::connector::ConnectionResult offline_result(std::uint16_t width,
                                                          std::uint16_t height) {
    tessel::connector::Config config;
    config.desktop_size = {width, height};
    config.client_name = "test";
    tessel::connector::ConnectionResult r{
        .io_channel_id = 1003,
        .user_channel_id = 1007,
        .share_id = 0x103EA,
        .static_channels = {},
        .desktop_size = {width, height},
        .enable_server_pointer = true,
        .pointer_software_rendering = false,
        .connection_activation =
            tessel::connector::ConnectionActivationSequence{std::move(config), 1003, 1007},
        .compression_type = {},
    };
    return r;
}

struct SessionFixture {
    explicit SessionFixture(std::uint16_t width = 64, std::uint16_t height = 64,
                            bool server_pointer = true)
        : queue(make_write_queue(io.get_executor())),
          frame_sink(std::make_shared<RecordingSink>()),
          pointer_sink(std::make_shared<RecordingSink>()),
          frame_ch(1, frame_sink),
          pointer_ch(2, pointer_sink) {
        auto result = offline_result(width, height);
        result.enable_server_pointer = server_pointer;
        auto made = make_session_state(nullptr, "s1", std::move(result), make_frame_counters(),
                                       io.get_executor());
        if (!made) throw std::runtime_error(made.error().to_string());
        state = std::move(*made);
        // Every batch at once, unless a test looks at how they wait for the frame interval.
        state->frame_interval = std::chrono::nanoseconds(0);
    }

    // A decode job that finishes on the blocking pool pokes the loop's waker, an object on
    // `io`, after its handle can already read as finished: `io` outlives the last such poke,
    // which is over once the job has let go of the waker.
    ~SessionFixture() {
        std::weak_ptr<LoopWaker> waker = state ? state->waker : nullptr;
        state.reset();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!waker.expired() && std::chrono::steady_clock::now() < limit) {
            io.restart();
            io.run_for(std::chrono::milliseconds(1));
        }
    }
    SessionFixture(const SessionFixture&) = delete;
    SessionFixture& operator=(const SessionFixture&) = delete;

    SessionView view() { return SessionView{*state, queue.first, frame_ch, pointer_ch}; }

    // Runs `op` on the fixture's io_context until it finishes (at most 10 s).
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > limit)
                throw std::runtime_error("operation did not finish within 10 s");
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return done.get();
    }

    // Everything queued for the server since the last call, in order.
    std::vector<Bytes> written() {
        auto& st = *queue.second.state();
        std::lock_guard lock(st.mutex);
        std::vector<Bytes> out(std::make_move_iterator(st.items.begin()),
                               std::make_move_iterator(st.items.end()));
        st.items.clear();
        return out;
    }

    // Ends the I/O actor's side: later writes fail.
    void close_writer() {
        auto closed = std::move(queue.second);
        (void)closed;
    }

    boost::asio::io_context io;
    std::pair<WriteQueueSender, WriteQueueReceiver> queue;
    std::shared_ptr<RecordingSink> frame_sink;
    std::shared_ptr<RecordingSink> pointer_sink;
    shell::Channel frame_ch;
    shell::Channel pointer_ch;
    std::unique_ptr<SessionState> state;
};

}  // namespace tolvarin::rdp::session::testing
