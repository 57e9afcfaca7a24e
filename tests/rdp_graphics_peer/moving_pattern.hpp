// Moving coloured bars in a window of an X display, redrawn every 20 ms on a thread of their
// own until stopped, so that a screen-sharing server keeps sending frames. Xlib stays inside
// the source file: its macros clash with the test framework's names.
#pragma once

#include <memory>
#include <string>

namespace tolvarin::testing {

class MovingPattern {
  public:
    explicit MovingPattern(const std::string& display);
    ~MovingPattern();
    MovingPattern(const MovingPattern&) = delete;
    MovingPattern& operator=(const MovingPattern&) = delete;
    [[nodiscard]] bool ok() const;
    // Draws once more and ends; the drawing has reached the X server when this returns.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvarin::testing
