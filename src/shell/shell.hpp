// The desktop shell facility: an application with web-view windows, an IPC bridge of named
// commands, events and channels, and a registry of managed state. Two implementations exist:
// shell/gtk (GTK 3 + WebKitGTK 4.1) and shell/testing (in-process, no windows). Everything
// outside src/shell talks only to the types in this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell_error.hpp"

namespace tolvarin::shell {

// Arguments arrive as Json; everything sent to a page is OrderedJson, so that member order is
// kept as written (a plain Json converts implicitly).
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class App;
class Window;

// Request headers of a raw-body call (`TermId`, `SftpId`, `FilePath`, ...). Names are matched
// case-insensitively, as HTTP does; values are kept as sent.
class Headers {
  public:
    void set(std::string name, std::string value);
    // The value of `name`, or nothing when the header is absent.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& all() const {
        return entries_;
    }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A raw request body: bytes and the request headers that identify them.
struct RawBody {
    std::vector<std::byte> bytes;
    Headers headers;
};

// What a call carries: a JSON object of named arguments, or a raw body.
using Payload = std::variant<Json, RawBody>;

// The refusal of a call whose JSON body nests deeper than core::kJsonMaxDepth, in the shape of
// an argument error: "invalid args for command `<command>`: JSON nested deeper than 128
// levels". Both shells read call bodies with core::parse_json and answer this before dispatch.
[[nodiscard]] std::string too_deep_body_text(std::string_view command);

// The answer handle of one call. The first of resolve/reject wins; later answers are ignored,
// so a call is answered exactly once. Copies share one answer. Thread-safe: may be answered
// from any thread.
class Responder {
  public:
    // The sink receives (ok, value) exactly once; it may be called on any thread.
    using Sink = std::function<void(bool ok, std::string json_text)>;

    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(const OrderedJson& value) const;
    void reject(const OrderedJson& value) const;
    // Already-serialised JSON text (the hot path avoids a second serialisation).
    void resolve_text(std::string json_text) const;
    void reject_text(std::string json_text) const;
    [[nodiscard]] bool answered() const;

  private:
    struct State {
        std::atomic<bool> answered{false};
        Sink sink;
    };
    void finish(bool ok, std::string text) const;
    std::shared_ptr<State> state_;
};

// One message of a channel: serialised JSON text, or raw bytes.
struct JsonText {
    std::string text;
};
using ChannelMessage = std::variant<JsonText, std::vector<std::byte>>;

// An ordered stream of messages to one page. The page creates the channel and passes it as a
// call argument (the bridge's "__CHANNEL__:<id>" form); the shell binds it to the calling web
// view. Messages sent after the page went away are dropped. Thread-safe; messages sent from one
// thread arrive in order.
class Channel {
  public:
    // Keeps a watch of on_page_gone alive; dropping it ends the watch.
    using PageWatch = std::shared_ptr<std::function<void()>>;

    class Sink {
      public:
        virtual ~Sink() = default;
        // False when the page that owns the channel is gone.
        virtual bool send(std::uint32_t id, ChannelMessage message) = 0;
        // Calls `*watch` once when the page that owns channel `id` is gone for good (replaced
        // by a new page, its window closed); at once when it is gone already. A sink that
        // cannot tell never calls it. Holds the watch weakly.
        virtual void watch_page(std::uint32_t id, const PageWatch& watch) {
            (void)id;
            (void)watch;
        }
    };

    Channel() = default;
    Channel(std::uint32_t id, std::shared_ptr<Sink> sink) : id_(id), sink_(std::move(sink)) {}

    [[nodiscard]] std::uint32_t id() const { return id_; }
    [[nodiscard]] bool valid() const { return sink_ != nullptr; }
    // Each returns false when the message could not be delivered (no page, page gone).
    bool send(const OrderedJson& message) const;
    bool send_text(std::string json_text) const;
    bool send_bytes(std::span<const std::byte> bytes) const;
    bool send_bytes(std::vector<std::byte> bytes) const;
    // Calls `gone` once, on any thread (often the main thread, inside the shell), when the page
    // that owns the channel is gone for good, so that what serves the page can end; `gone`
    // should only hand the work on. The watch lasts as long as the returned handle.
    [[nodiscard]] PageWatch on_page_gone(std::function<void()> gone) const;

  private:
    std::uint32_t id_ = 0;
    std::shared_ptr<Sink> sink_;
};

// One call from a page: the command's name, its payload, who called, and how to answer.
struct Invoke {
    std::string command;
    Payload payload;
    // The JSON body exactly as the page sent it (empty for a raw body). Both shells must set
    // it: readers that refuse duplicate keys parse it again, since Json keeps only one.
    std::string json_text;
    std::string webview_label;
    // The window that holds the calling web view; null when the caller is not a window.
    std::shared_ptr<Window> window;
    Responder responder;
    // Turns the page's channel reference (the JSON value of a channel argument) into a Channel,
    // or nothing when the value is not a channel reference.
    std::function<std::optional<Channel>(const Json&)> channel_from;
};

// Screen geometry in physical pixels (logical pixels times the monitor's scale factor).
struct PhysicalPosition {
    int x = 0;
    int y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// A monitor as windows see it: its work area (the monitor less panels and docks) and its scale
// factor (1.0 at 96 DPI).
struct Monitor {
    std::string name;
    PhysicalRect work_area;
    double scale_factor = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A window's native handle: on X11 the XID of its toplevel.
using NativeHandle = std::uint64_t;

// Window events delivered to the handlers attached to one window.
enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    Moved,
    Resized,
    ScaleFactorChanged
};
struct WindowEvent {
    WindowEventKind kind;
    // Set by a CloseRequested handler to keep the window open.
    std::shared_ptr<std::atomic<bool>> prevent_close;
    // Moved: the new outer position. Resized: the new outer size. ScaleFactorChanged: the new
    // scale factor. Physical pixels.
    PhysicalPosition position{};
    PhysicalSize size{};
    double scale_factor = 1.0;
};
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// Events of the application's run loop. Every exit path of the loop passes ExitRequested
// (a handler may prevent it) and then Exit.
enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind;
    // The exit code that was asked for (ExitRequested) or that the loop ends with (Exit).
    int code = 0;
    // Set by an ExitRequested handler to cancel the exit.
    std::shared_ptr<std::atomic<bool>> prevent_exit;
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

enum class PageLoadEvent { Started, Finished };
using PageLoadHandler = std::function<void(Window&, std::string_view url, PageLoadEvent event)>;

// The invoke handler: returns false when it does not handle the command, and the shell then
// rejects the call with "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// A window with its web view. Methods must be called on the main thread.
class Window {
  public:
    virtual ~Window() = default;
    [[nodiscard]] virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual void close() = 0;
    [[nodiscard]] virtual bool is_visible() const = 0;
    // Background colour of the window and its web view, components 0..255.
    virtual void set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) = 0;
    virtual void set_dark_theme(bool dark) = 0;
    // Runs a script in the page; the callback gets the result as JSON text, or nothing when the
    // script failed or the page is gone. Called on the main thread.
    virtual void eval(std::string script,
                      std::function<void(std::optional<std::string>)> done = {}) = 0;
    // Sends a named event to this window's page.
    virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
    // False only when the page's renderer is proven dead: it crashed, or it did not answer a
    // probe script within `bound`. Main thread; may run the loop while it waits.
    [[nodiscard]] virtual bool probe_renderer(std::chrono::milliseconds /*bound*/) { return true; }
    // Adds a handler for this window's events; handlers run in the order they were added.
    virtual void on_window_event(WindowEventHandler handler) = 0;

    // Geometry, in physical pixels. The outer box includes what the window manager adds. The
    // errors: WindowGone, NotRealised, or Failed with the window system's reason.
    [[nodiscard]] virtual std::expected<PhysicalPosition, ShellError> outer_position() const = 0;
    [[nodiscard]] virtual std::expected<PhysicalSize, ShellError> outer_size() const = 0;
    // Moves the outer box's top-left corner to `position`; the window's Moved event follows
    // when the window system has done it.
    [[nodiscard]] virtual std::expected<void, ShellError> set_outer_position(
        PhysicalPosition position) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> set_outer_size(PhysicalSize size) = 0;
    // The monitor that holds most of the window; none when the window system names none.
    [[nodiscard]] virtual std::expected<std::optional<Monitor>, ShellError> current_monitor()
        const = 0;
    // The native handle of the realised toplevel; an error while the window is not realised.
    [[nodiscard]] virtual std::expected<NativeHandle, ShellError> native_handle() const = 0;
    // The native handle of the toplevel that holds the web view, asked of the web view
    // itself: the second way to a handle when the first fails. The errors are Failed with the
    // texts "ParentWindow: <reason>" and "ParentWindow returned null HWND".
    [[nodiscard]] virtual std::expected<NativeHandle, ShellError> webview_parent_handle() const = 0;

    // The window manager's frame (title bar, borders) and the user's resizing.
    [[nodiscard]] virtual bool decorated() const = 0;
    virtual void set_decorated(bool decorated) = 0;
    [[nodiscard]] virtual bool resizable() const = 0;
    virtual void set_resizable(bool resizable) = 0;
    // Keeps the window frameless for the rest of its life: whoever turns decorations or
    // resizability on again, they are turned off at once. Installed once per window; a
    // second call does nothing. Fails only when the guard cannot be attached.
    [[nodiscard]] virtual std::expected<void, ShellError> keep_frameless() = 0;
    [[nodiscard]] virtual bool keeps_frameless() const = 0;
    // Clips the window to the union of `rects` (window coordinates, physical pixels): outside
    // it the window is neither drawn nor hit. An empty list removes the clip.
    [[nodiscard]] virtual std::expected<void, ShellError> set_shape(
        std::span<const PhysicalRect> rects) = 0;
};

// A window built at run time (App::build_window): its configuration in the page's form and
// what the shell adds to it.
struct WindowBuild {
    // The configuration as a page writes one: `label`, `url`, `title`, `width`, `height`, `x`,
    // `y`, `decorations`, `transparent`, `alwaysOnTop`, `skipTaskbar`, `resizable`, `visible`,
    // `focus`, `additionalBrowserArgs`, `dataDirectory`, `browserExtensionsEnabled`,
    // `scrollBarStyle`; other keys are ignored.
    Json config = Json::object();
    // A script run in the page's top frame before the page's own scripts (after the bridge).
    std::string init_script;
};

// Managed state: one object per type, living until the process ends.
class StateRegistry {
  public:
    // Registers `value` under T. Returns false (and keeps the old one) when T is taken.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return objects_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    // The object registered under T, or null.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> objects_;
};

// The running application. Window operations run on the main thread; emit, post_main and
// state() may be called from any thread.
class App {
  public:
    virtual ~App() = default;

    [[nodiscard]] StateRegistry& state() { return state_; }
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_state() const {
        return state_.try_get<T>();
    }

    // The window with `label`, or null.
    [[nodiscard]] virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    // Sends a named event to every page.
    virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
    // Listens for a named event sent by a page (the bridge's emit from script).
    virtual void listen(std::string event, std::function<void(const Json& payload)> handler) = 0;
    // Runs `fn` on the main thread, soon. Safe from any thread.
    virtual void post_main(std::function<void()> fn) = 0;
    // Asks the loop to exit with `code`; the run-event handlers see ExitRequested first.
    virtual void request_exit(int code) = 0;
    // Ends the loop with `code` without asking the handlers (after they agreed).
    virtual void exit_now(int code) = 0;
    // Adds a run-event handler; all of them see every run event, in the order added.
    virtual void on_run_event(RunEventHandler handler) = 0;

    // Listens for a named event sent by a page, with the payload's JSON text exactly as the
    // page sent it, so that a strict reader can refuse what Json folds away (keys given twice).
    virtual void listen_text(std::string event,
                             std::function<void(const std::string& json_text)> handler) = 0;
    // The shell's name, for texts that say which layer failed.
    [[nodiscard]] virtual std::string_view shell_name() const = 0;
    // The configuration of the window `label` among the windows of the application's
    // configuration, in the page's form (see WindowBuild); none when it has no such window.
    [[nodiscard]] virtual std::optional<Json> configured_window(std::string_view label) const = 0;
    // Builds a window at run time in the web context of the window "main" (its pages share
    // that window's storage and web process) and loads its page. Refused for a configuration it
    // refuses, a label in use, no window "main"; Failed when the window system fails. Main
    // thread.
    [[nodiscard]] virtual std::expected<std::shared_ptr<Window>, ShellError> build_window(
        const WindowBuild& build) = 0;
    // The primary monitor; none when the window system names none.
    [[nodiscard]] virtual std::expected<std::optional<Monitor>, ShellError> primary_monitor()
        const = 0;

  private:
    StateRegistry state_;
};

}  // namespace tolvarin::shell
