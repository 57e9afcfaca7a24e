// A window of the in-process shell: it keeps what was done to it (shown, focused, colours,
// scripts run, events sent) so that tests can read it back, and delivers window events to its
// handlers when a test fires them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tolvarin::shell::testing {

namespace detail {
struct Hub;
}

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Thread-safety: Window methods belong on the main thread, as in the real shell; calls from
// another thread still work but are counted (off_main_calls) so that a test can catch them.
// The readers may be used from any thread.
class TestWindow : public Window {
  public:
    TestWindow(std::string label, std::shared_ptr<detail::Hub> hub,
               std::function<void(const std::string&)> on_destroyed);

    [[nodiscard]] const std::string& label() const override { return label_; }
    void show() override;
    void hide() override;
    void unminimize() override;
    void set_focus() override;
    // Asks the handlers (CloseRequested); unless one prevents it, the window is destroyed
    // (Destroyed) and leaves the application.
    void close() override;
    [[nodiscard]] bool is_visible() const override;
    void set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override;
    void set_dark_theme(bool dark) override;
    // Records the script and answers with eval_result (JSON text "null" unless set).
    void eval(std::string script, std::function<void(std::optional<std::string>)> done) override;
    void emit(std::string_view event, const OrderedJson& payload) override;
    void on_window_event(WindowEventHandler handler) override;

    // Delivers one window event to the handlers in order; returns whether a handler prevented
    // the close (CloseRequested only).
    bool fire(WindowEventKind kind);
    void set_visible(bool visible);
    void set_eval_result(std::optional<std::string> result);
    // What probe_renderer answers (true: alive, the default).
    void set_renderer_alive(bool alive);
    [[nodiscard]] bool probe_renderer(std::chrono::milliseconds bound) override;

    struct Record {
        int shown = 0;
        int hidden = 0;
        int unminimized = 0;
        int focused = 0;
        bool destroyed = false;
        std::optional<Rgba> background;
        std::optional<bool> dark_theme;
        std::vector<std::string> scripts;
    };
    [[nodiscard]] Record record() const;
    [[nodiscard]] int off_main_calls() const { return off_main_calls_.load(); }

  private:
    void check_thread();

    const std::string label_;
    std::shared_ptr<detail::Hub> hub_;
    std::function<void(const std::string&)> on_destroyed_;

    mutable std::mutex mutex_;
    Record record_;
    bool visible_ = true;
    std::optional<std::string> eval_result_ = std::string("null");
    bool renderer_alive_ = true;
    std::vector<WindowEventHandler> handlers_;
    std::atomic<int> off_main_calls_{0};
};

}  // namespace tolvarin::shell::testing
