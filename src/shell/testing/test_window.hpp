// A window of the in-process shell: it keeps what was done to it (shown, focused, colours,
// scripts run, events sent) so that tests can read it back, and delivers window events to its
// handlers when a test fires them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tolvarin::shell::testing {

// What a test set as a text failure, as the shell's Failed error with that text.
template <class T>
[[nodiscard]] std::expected<T, ShellError> failed_as_shell(
    const std::expected<T, std::string>& set) {
    if (!set) return std::unexpected(ShellError::failed(set.error()));
    return *set;
}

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

    // Geometry: an in-memory window on an in-memory monitor (TestApp::set_monitors). A move or
    // resize takes effect at once and is counted; no Moved event follows by itself (the
    // window system's report comes from fire_moved, as a test decides).
    [[nodiscard]] std::expected<PhysicalPosition, ShellError> outer_position() const override;
    [[nodiscard]] std::expected<PhysicalSize, ShellError> outer_size() const override;
    [[nodiscard]] std::expected<void, ShellError> set_outer_position(
        PhysicalPosition position) override;
    [[nodiscard]] std::expected<void, ShellError> set_outer_size(PhysicalSize size) override;
    [[nodiscard]] std::expected<std::optional<Monitor>, ShellError> current_monitor()
        const override;
    [[nodiscard]] std::expected<NativeHandle, ShellError> native_handle() const override;
    [[nodiscard]] std::expected<NativeHandle, ShellError> webview_parent_handle() const override;
    [[nodiscard]] bool decorated() const override;
    void set_decorated(bool decorated) override;
    [[nodiscard]] bool resizable() const override;
    void set_resizable(bool resizable) override;
    [[nodiscard]] std::expected<void, ShellError> keep_frameless() override;
    [[nodiscard]] bool keeps_frameless() const override;
    [[nodiscard]] std::expected<void, ShellError> set_shape(
        std::span<const PhysicalRect> rects) override;

    // Delivers one window event to the handlers in order; returns whether a handler prevented
    // the close (CloseRequested only).
    bool fire(WindowEventKind kind);
    bool fire(WindowEvent event);
    // The user (or the window system) moved the window: its position changes and Moved fires.
    void fire_moved(PhysicalPosition position);
    // The monitor the window is on (none: the window system names none; an error text: the
    // query fails).
    void set_monitor(std::expected<std::optional<Monitor>, std::string> monitor);
    // What native_handle and webview_parent_handle answer (a handle, or the error text).
    void set_native_handle(std::expected<NativeHandle, std::string> handle);
    void set_webview_parent_handle(std::expected<NativeHandle, std::string> handle);
    // The geometry queries fail with this text from now on (nothing: they answer again).
    void set_geometry_failure(std::optional<std::string> text);
    // A window system that keeps the frame: set_decorated(false) and set_resizable(false) are
    // counted but change nothing.
    void set_frame_refusal(bool refuse_removal) { refuse_frame_removal_ = refuse_removal; }
    // Zeroes the counters of native frame work.
    void reset_counts();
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
        // Native frame work, counted.
        int moves = 0;
        int resizes = 0;
        int shapes = 0;
        int frame_changes = 0;  // set_decorated / set_resizable calls
        int frame_guards = 0;   // keep_frameless installations
        PhysicalPosition position{};
        PhysicalSize size{800, 600};
        std::vector<PhysicalRect> shape;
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
    std::expected<std::optional<Monitor>, std::string> monitor_ = std::optional<Monitor>();
    std::expected<NativeHandle, std::string> handle_;
    std::expected<NativeHandle, std::string> parent_handle_;
    std::optional<std::string> geometry_failure_;
    bool decorated_ = true;
    bool resizable_ = true;
    bool frameless_guard_ = false;
    std::atomic<bool> refuse_frame_removal_{false};
    std::atomic<int> off_main_calls_{0};
};

}  // namespace tolvarin::shell::testing
