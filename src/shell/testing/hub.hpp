// Internal to the in-process shell: the state that responders, channel sinks, windows and the
// application share, behind one lock, with one signal that wakes every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "shell/testing/test_app.hpp"

namespace tolvarin::shell::testing::detail {

struct CallState {
    std::optional<Answer> answer;  // guarded by Hub::mutex
};

struct Hub {
    std::mutex mutex;
    std::condition_variable changed;
    // Bumped on every change, so that a waiter never misses one between its check and its wait.
    std::uint64_t generation = 0;

    std::deque<std::function<void()>> main_queue;
    // Set when the application is gone: posts and channel sends are dropped from then on.
    bool closed = false;

    std::vector<EmittedEvent> events;
    std::vector<SentMessage> messages;
    std::set<std::uint32_t> closed_channels;
    // The page watches of channels, called when the channel is closed (close_channel).
    std::multimap<std::uint32_t, std::weak_ptr<std::function<void()>>> page_watches;
    // Channels that refuse every send once they have delivered this many messages.
    std::map<std::uint32_t, std::size_t> refuse_after;
    std::uint32_t next_channel = 1;

    // Call with `mutex` held.
    void bump() {
        ++generation;
        changed.notify_all();
    }
    // Runs the queued main-thread work (outside the lock); returns how many ran.
    std::size_t pump();
    // Waits until `done()` holds or the deadline passes, draining the main queue meanwhile when
    // `pump_main` is set. `done` runs without the lock held (it may take it). True when done.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::steady_clock::time_point deadline, bool pump_main);
};

}  // namespace tolvarin::shell::testing::detail
