// Moving bars over the whole screen of an X display, redrawn every 16 ms on a thread of their
// own, so that a screen-sharing server has a changed full screen to send as often as it
// samples; or, switched to scrolling, a 640 x 400 text-like area in the middle of a still
// screen that moves up by 8 rows every 16 ms (a terminal or a page being scrolled), so that the
// server sends many small updates. Xlib stays inside the source file: its macros clash with
// other headers' names.
#pragma once

#include <memory>
#include <string>

namespace tolvarin::bench {

class FullScreenPattern {
  public:
    explicit FullScreenPattern(const std::string& display);
    ~FullScreenPattern();
    FullScreenPattern(const FullScreenPattern&) = delete;
    FullScreenPattern& operator=(const FullScreenPattern&) = delete;
    [[nodiscard]] bool ok() const;
    // From the next step on, scroll instead of moving the bars.
    void scroll();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvarin::bench
