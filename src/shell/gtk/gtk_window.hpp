// A GTK window holding one WebKit web view. Created by GtkApp::create_window; all methods run
// on the main thread except channel sends, which go through the window's ChannelQueue.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/gtk/channel_queue.hpp"
#include "shell/gtk/config.hpp"
#include "shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserScript WebKitUserScript;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GdkMonitor GdkMonitor;

namespace tolvarin::shell::gtk {

class GtkApp;

// A GDK monitor in the shell's terms (work area and scale factor in physical pixels).
[[nodiscard]] Monitor describe_monitor(GdkMonitor* monitor);

// What the window-state facility keeps of a window.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
  public:
    // Builds the window and its web view; `view` must be a fresh WebKitWebView (floating ref).
    WebWindow(GtkApp& app, WindowConfig config, WebKitWebView* view);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    // Connects the signals and loads `url`; separate from the constructor since the signal
    // handlers need shared_from_this.
    void start(const std::string& url);

    // shell::Window
    [[nodiscard]] const std::string& label() const override { return config_.label; }
    void show() override;
    void hide() override;
    void unminimize() override;
    void set_focus() override;
    // Closes now unless a CloseRequested handler keeps the window open.
    void close() override;
    // Asks to close through GTK, as the title bar's close button does (the handlers run when
    // the request arrives, soon after).
    void request_close();
    [[nodiscard]] bool is_visible() const override;
    void set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override;
    void set_dark_theme(bool dark) override;
    void eval(std::string script, std::function<void(std::optional<std::string>)> done) override;
    void emit(std::string_view event, const OrderedJson& payload) override;
    void on_window_event(WindowEventHandler handler) override;
    // Runs the main loop while it waits for the probe's answer.
    [[nodiscard]] bool probe_renderer(std::chrono::milliseconds bound) override;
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
    [[nodiscard]] bool keeps_frameless() const override { return frameless_guard_; }
    [[nodiscard]] std::expected<void, ShellError> set_shape(
        std::span<const PhysicalRect> rects) override;
    [[nodiscard]] const WindowConfig& config() const { return config_; }

    [[nodiscard]] WebKitWebView* view() const { return view_; }
    // The window's position, size (not counting a maximised state) and maximised state now;
    // the last known values once the window is gone.
    [[nodiscard]] WindowGeometry geometry();
    [[nodiscard]] bool alive() const { return widget_ != nullptr; }
    // The channel queue of the page now shown; channels bind to its current generation.
    [[nodiscard]] const std::shared_ptr<ChannelQueue>& channels() const { return channels_; }
    // A channel of the current page with the page's own id.
    [[nodiscard]] Channel channel(std::uint32_t id);
    // Channel messages are waiting: the page's standing fetch gets them now; a page still
    // loading, which has none out, is asked to fetch them. Main thread.
    void notify_channels();
    // Keeps the page's fetch of its channel messages (`request`, answered for `origin`) until
    // some wait: the page always has one such fetch out, so a message needs no call into the
    // page to be fetched. The page has one out at a time: a new one replaces the one held.
    // Main thread.
    void hold_pull(WebKitURISchemeRequest* request, std::string origin);
    // The page has fetched with its standing fetch: it is not asked to fetch from now on.
    void note_standing_fetch() { page_waits_ = true; }

    // Signal plumbing (called from the C callbacks in gtk_window.cpp).
    void handle_event(WindowEventKind kind, bool* prevented);
    void handle_destroy();
    void handle_configure(int x, int y, int width, int height);
    void handle_load(int webkit_load_event);
    // The renderer ended: the page's channels end, and unless it was ended on purpose
    // (`restart` false) the page reloads in a new renderer and learns that it restarted.
    void handle_renderer_gone(bool restart);
    void handle_scale_factor();
    void dispatch(const WindowEvent& event);
    void handle_frame_property();
    [[nodiscard]] bool allow_navigation(std::string_view url);

  private:
    GtkApp& app_;
    WindowConfig config_;
    GtkWidget* widget_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<std::shared_ptr<WindowEventHandler>> handlers_;
    std::shared_ptr<ChannelQueue> channels_ = std::make_shared<ChannelQueue>();
    int x_ = -1, y_ = -1, width_ = -1, height_ = -1;
    WindowGeometry last_geometry_;
    int scale_ = 1;
    bool frameless_guard_ = false;
    bool renderer_gone_ = false;  // the web process crashed or was ended; a new load revives it
    std::string navigating_to_;   // the URL of the navigation last let through
    // The reloads after a dead renderer within the last span, and the marker script that the
    // reloaded page sees until its load has finished.
    std::vector<std::chrono::steady_clock::time_point> restarts_;
    WebKitUserScript* restart_marker_ = nullptr;
    // The page's fetch of its channel messages while none wait for it (referenced), and the
    // origin its answer is for.
    WebKitURISchemeRequest* held_pull_ = nullptr;
    std::string held_origin_;
    // The page now shown has had its standing fetch held: it keeps one out from then on.
    bool page_waits_ = false;

    void drop_restart_marker();
    // Answers the held fetch with an empty batch: the page it came from is gone, or it has
    // given up on it (a page still there fetches again).
    void release_pull();
};

}  // namespace tolvarin::shell::gtk
