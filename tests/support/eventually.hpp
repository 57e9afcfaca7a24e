// Waiting for a condition with a time limit, for tests: polls in short steps and says whether
// the condition held, so that a slow machine only makes a test slower, never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace tolvarin::testing {

// Calls `condition` every `step` until it returns true or `limit` has passed; true when it
// held. The condition is checked once more at the limit, so a limit of zero still checks once.
template <class Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds limit,
                              std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace tolvarin::testing
