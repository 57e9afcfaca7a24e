// Synthesised key presses for the focused window (XTest). Every key still held when the
// synthesizer is destroyed is released, also after a failed step.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tolvarin::platform {

enum class Key { SuperLeft, Alt, LetterZ };

class KeySynth {
  public:
    // Opens the display named by DISPLAY; the error says why none could be opened.
    [[nodiscard]] static std::expected<std::unique_ptr<KeySynth>, std::string> open();
    ~KeySynth();
    KeySynth(const KeySynth&) = delete;
    KeySynth& operator=(const KeySynth&) = delete;

    [[nodiscard]] std::expected<void, std::string> press(Key key);
    [[nodiscard]] std::expected<void, std::string> release(Key key);
    // Press and release.
    [[nodiscard]] std::expected<void, std::string> tap(Key key);

  private:
    struct Display;
    explicit KeySynth(std::unique_ptr<Display> display);
    [[nodiscard]] std::expected<unsigned, std::string> keycode(Key key) const;
    [[nodiscard]] std::expected<void, std::string> send(unsigned code, bool down);

    std::unique_ptr<Display> display_;
    std::vector<unsigned> held_;
};

}  // namespace tolvarin::platform
