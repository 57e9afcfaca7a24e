/*
 * Runs a GTK 3 top-level window around one WebKit view. The constructor builds the widgets; start
 * connects their signals, then loads the page. The signal callbacks hand the raw window pointer to
 * the handle_ methods, which refresh cached state and pass events to the registered handlers or
 * the app. Messages for the page go through PageChannelSink into a shared queue and leave as the
 * answer to a fetch that the page keeps open. A generation number ties a channel to one page and
 * moves on when a document commits or the renderer ends. After destruction widget_ and view_ are
 * null, which methods test before using GTK.
 */
#include "shell/gtk/gtk_window.hpp"

#include <algorithm>
#include <utility>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/protocols.hpp"

namespace tolvarin::shell::gtk {
namespace {

constexpr const char* kTarget = "tolvarin_desktop_lib::shell::gtk";
// What a page reloaded after its renderer died finds before its own scripts run.
constexpr std::string_view kRestartMarker =
    "Object.defineProperty(window,'__TOLVARIN_RESTARTED__',{value:true})";
// A page whose renderer keeps dying is reloaded this many times within this span, then left
// down: a page that crashes its renderer as it loads would otherwise reload for ever.
constexpr std::size_t kMaxRestarts = 3;
constexpr auto kRestartSpan = std::chrono::seconds(60);

// A channel bound to one page of one window. Sends from any thread; after the page changed or
// the window went away, sends fail.
class PageChannelSink final : public Channel::Sink {
  public:
    // Window and queue are held weakly, so a channel kept by a long-running task does not keep a
    // closed window alive. The generation is fixed here, which is what ties the sink to one page.
    PageChannelSink(GtkApp& app, std::weak_ptr<WebWindow> window, std::weak_ptr<ChannelQueue> queue,
                    std::uint64_t generation)
        : app_(app),
          window_(std::move(window)),
          queue_(std::move(queue)),
          generation_(generation) {}

    // True means queued, not received by the page. It is false when the queue is gone or when push
    // refuses the message for this generation.
    bool send(std::uint32_t id, ChannelMessage message) override {
        auto queue = queue_.lock();
        if (!queue) return false;
        bool notify = false;
        if (!queue->push(generation_, id, message, notify)) return false;
        if (notify) {
            // The task captures the weak window rather than the sink, since the sink may be gone
            // by the time the main thread runs it. The lock happens there too, because the window
            // can close in between.
            app_.post_main([window = window_] {
                if (auto w = window.lock()) w->notify_channels();
            });
        }
        return true;
    }

    // The watch belongs to the page's generation, so the id plays no part. With the queue already
    // gone the page is over, and the watch is called at once on the calling thread instead of
    // being lost.
    void watch_page(std::uint32_t /*id*/, const Channel::PageWatch& watch) override {
        if (auto queue = queue_.lock()) {
            queue->watch(generation_, watch);
        } else if (watch) {
            (*watch)();
        }
    }

  private:
    GtkApp& app_;
    std::weak_ptr<WebWindow> window_;
    std::weak_ptr<ChannelQueue> queue_;
    std::uint64_t generation_;
};

// The pointer carries no reference. It stays valid because both the destructor and handle_destroy
// disconnect every handler registered with it; a new signal on another object needs the same care.
WebWindow* self(gpointer data) {
    return static_cast<WebWindow*>(data);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    bool prevented = false;
    self(data)->handle_event(WindowEventKind::CloseRequested, &prevented);
    return prevented ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
    self(data)->handle_destroy();
}

// Returning FALSE here and in the next two callbacks lets GTK's own handling of the event go on;
// TRUE would stop it.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    self(data)->handle_event(WindowEventKind::Focused, nullptr);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    self(data)->handle_event(WindowEventKind::Unfocused, nullptr);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    self(data)->handle_configure(event->x, event->y, event->width, event->height);
    return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
    self(data)->handle_scale_factor();
}

// Connected by keep_frameless rather than start, so it runs just for windows that asked for the
// guard.
void on_frame_property(GObject*, GParamSpec*, gpointer data) {
    self(data)->handle_frame_property();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    self(data)->handle_load(static_cast<int>(event));
}

void on_renderer_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    TLOG_WARN(
        kTarget, "the page's renderer ended ({})",
        reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory or was ended");
    // Ended on our own request, the page is meant to stay down.
    self(data)->handle_renderer_gone(reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
}

// The page's window.close() asks to close the window as its close button does; a page that has
// confirmed an exit closes its window to end the application.
void on_view_close(WebKitWebView*, gpointer data) {
    self(data)->request_close();
}

// The web view's own context menu never opens; pages may still show their own.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;
}

// Returning FALSE leaves the decision to WebKit's default; TRUE says it was settled here, so it
// must follow a call that settles the decision, such as ignore.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages do not open windows of their own; links meant for one go to the system opener.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Response decisions are left to WebKit; from here on the decision is a navigation, which the
    // cast below relies on.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    auto* window = self(data);
    if (!window->alive()) return FALSE;
    // A missing URI is put to the app as an empty string, so it is still asked. Approval also
    // records the address for the coming load-started event.
    if (!window->allow_navigation(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Carries the callback through WebKit's single user-data pointer. eval allocates it and
// on_eval_done frees it.
struct EvalRequest {
    std::function<void(std::optional<std::string>)> done;
};

// Turns the script's result into JSON text. A script error, or a value that yields no JSON, gives
// nullopt; the unique_ptr frees the request on every path.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalRequest> request(static_cast<EvalRequest*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<std::string> text;
    if (value) {
        // Undefined has no JSON form, so it is reported as the text null. A script that merely
        // returns nothing is thus told apart from one that failed.
        if (jsc_value_is_undefined(value)) {
            text = "null";
        } else if (char* json = jsc_value_to_json(value, 0)) {
            text = json;
            g_free(json);
        }
        g_object_unref(value);
    }
    g_clear_error(&error);
    // The callback comes last, after the value and the error are released, so whatever it does
    // cannot affect them. It may be empty.
    if (request->done) request->done(std::move(text));
}

}  // namespace

// GDK gives the work area in logical pixels, and the result is in physical ones: a 1920 by 1040
// area at scale 2 becomes 3840 by 2080. The origin is scaled as well. The name keeps its default
// if the monitor reports no model.
Monitor describe_monitor(GdkMonitor* monitor) {
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    Monitor m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    m.work_area = {area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    m.scale_factor = scale;
    return m;
}

// Builds the window without showing it or connecting any signal, so the settings made here raise
// no window events. The view becomes the window's child and is destroyed along with it; view_ is a
// plain pointer that holds no reference of its own.
WebWindow::WebWindow(GtkApp& app, WindowConfig config, WebKitWebView* view)
    : app_(app), config_(std::move(config)), view_(view) {
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget_), config_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget_), config_.width, config_.height);
    if (config_.min_width > 0 || config_.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config_.min_width;
        hints.min_height = config_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(widget_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    auto* window = GTK_WINDOW(widget_);
    gtk_window_set_decorated(window, config_.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window, config_.resizable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config_.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, config_.focus ? TRUE : FALSE);
    // Both coordinates must be given; with just one, placement is left to the window manager.
    if (config_.x && config_.y) gtk_window_move(window, *config_.x, *config_.y);
    if (config_.transparent) {
        // Without a compositor the window is still opaque; a shape still clips it.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget_))) {
            // The visual has to be set before the window is realised, since an X11 window's visual
            // cannot change afterwards.
            gtk_widget_set_visual(widget_, rgba);
        }
        // Stops GTK from painting the theme's background, which would otherwise lie opaque behind
        // the clear page.
        gtk_widget_set_app_paintable(widget_, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));
    // Lets code that has just the view find its window. The pointer holds no reference, and
    // handle_destroy resets it to null.
    g_object_set_data(G_OBJECT(view_), "tolvarin-window", this);
    scale_ = gtk_widget_get_scale_factor(widget_);
}

// widget_ is still set here if GTK has not destroyed the window yet. The signals must go before
// gtk_widget_destroy: otherwise "destroy" would run handle_destroy, whose shared_from_this throws
// once the last reference is gone. On this path handlers therefore get no Destroyed event.
WebWindow::~WebWindow() {
    drop_restart_marker();
    if (widget_) {
        g_signal_handlers_disconnect_by_data(widget_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(widget_);
    }
}

// Signals are connected before the load begins, so the policy check and the first load-started
// event are not missed.
void WebWindow::start(const std::string& url) {
    g_signal_connect(widget_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(widget_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(widget_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(widget_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(widget_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_renderer_gone), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    webkit_web_view_load_uri(view_, url.c_str());
    // Shows the view and its children but not the window, so that a window configured as hidden
    // stays hidden until show is called.
    gtk_widget_show_all(GTK_WIDGET(view_));
    // Keys go to the page from the start, without a click into it first.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (config_.visible) gtk_widget_show(widget_);
}

void WebWindow::show() {
    if (widget_) gtk_widget_show(widget_);
}

void WebWindow::hide() {
    if (widget_) gtk_widget_hide(widget_);
}

void WebWindow::unminimize() {
    if (widget_) gtk_window_deiconify(GTK_WINDOW(widget_));
}

void WebWindow::set_focus() {
    if (widget_) gtk_window_present(GTK_WINDOW(widget_));
}

// gtk_widget_destroy sends no delete-event, so the handlers are asked here directly. widget_ is
// tested again afterwards because a handler may itself have destroyed the window.
void WebWindow::close() {
    if (!widget_) return;
    bool prevented = false;
    handle_event(WindowEventKind::CloseRequested, &prevented);
    if (!prevented && widget_) gtk_widget_destroy(widget_);  // "destroy" runs handle_destroy
}

// Unlike close, this returns at once: GTK delivers the delete-event later from the main loop, and
// on_delete then asks the handlers. The page's close signal has thus finished before the view can
// go.
void WebWindow::request_close() {
    if (widget_) gtk_window_close(GTK_WINDOW(widget_));
}

// Position and size are in logical pixels, unlike those of outer_position and outer_size. Each
// call refreshes the copy that is returned once the window is gone.
WindowGeometry WebWindow::geometry() {
    if (!widget_) return last_geometry_;
    WindowGeometry g;
    gtk_window_get_position(GTK_WINDOW(widget_), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(widget_), &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(GTK_WINDOW(widget_));
    last_geometry_ = g;
    return g;
}

bool WebWindow::is_visible() const {
    return widget_ && gtk_widget_get_visible(widget_);
}

void WebWindow::set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (!widget_) return;
    const GdkRGBA colour{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
}

// The setting belongs to GTK's default settings, so it changes the theme for all windows of the
// process, not just this one.
void WebWindow::set_dark_theme(bool dark) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
}

// With the window gone, done runs with nullopt before eval returns; otherwise it runs later from
// the main loop. Callers must cope with both orders.
void WebWindow::eval(std::string script, std::function<void(std::optional<std::string>)> done) {
    if (!widget_) {
        if (done) done(std::nullopt);
        return;
    }
    auto* request = new EvalRequest{std::move(done)};  // owned by on_eval_done
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_eval_done, request);
}

// The name is wrapped in a JSON value so that quotes and backslashes in it are escaped. The
// replace mode turns invalid UTF-8 into a replacement character where dump would otherwise throw.
// On a page without the bridge object the && makes the script do nothing.
void WebWindow::emit(std::string_view event, const OrderedJson& payload) {
    if (!widget_) return;
    // Both values are JSON literals, which are also script literals.
    const std::string script =
        "window.__TOLVARIN__&&window.__TOLVARIN__.__event(" +
        OrderedJson(std::string(event))
            .dump(-1, ' ', false, OrderedJson::error_handler_t::replace) +
        "," + payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Waits for the answer by running the main loop, so other events, including this window's own
// handlers, can run before it returns. Callers must be on the main thread and expect window state
// to have changed.
bool WebWindow::probe_renderer(std::chrono::milliseconds bound) {
    if (!widget_ || renderer_gone_) return false;  // no window, or its renderer ended
    struct Probe {
        bool answered = false;
        bool expired = false;
    };
    // Shared because the wait can end before both callbacks have run: a late answer or a late
    // timeout must still find the flags alive.
    auto probe = std::make_shared<Probe>();
    // Any answer, even a script error, shows that the renderer runs.
    eval("1", [probe](std::optional<std::string>) { probe->answered = true; });
    // The timer gets its own heap-allocated reference, freed by the destroy function when the
    // source is removed. After a quick answer the timer stays until it expires.
    auto* timer_probe = new std::shared_ptr<Probe>(probe);
    // A zero or negative bound becomes 1 ms.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(1, bound.count())),
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<Probe>*>(data))->expired = true;
            return G_SOURCE_REMOVE;
        },
        timer_probe, [](gpointer data) { delete static_cast<std::shared_ptr<Probe>*>(data); });
    while (!probe->answered && !probe->expired && !renderer_gone_) {
        // Blocks until something is ready to run; the timer makes sure that this happens even if
        // the renderer never answers.
        g_main_context_iteration(nullptr, TRUE);
    }
    return probe->answered && !renderer_gone_;
}

// Marks the renderer as gone until the next document commits, ends the page's channels and answers
// a held fetch. These steps also run when no reload follows, so that senders learn of the loss.
void WebWindow::handle_renderer_gone(bool restart) {
    renderer_gone_ = true;
    // The page's channels died with it: what served them ends now, not at the next load.
    channels_->next_generation();
    release_pull();
    page_waits_ = false;
    if (!widget_ || !restart) return;
    const auto now = std::chrono::steady_clock::now();
    // A sliding window: ends at 0, 10 and 20 s are each followed by a reload, and a fourth at 30 s
    // finds three entries and leaves the page down. Were the fourth at 65 s, the entry from 0 s
    // would have been dropped and the page would reload.
    std::erase_if(restarts_, [now](auto at) { return now - at > kRestartSpan; });
    if (restarts_.size() >= kMaxRestarts) {
        TLOG_ERROR(kTarget, "the page's renderer ended {} times within {} s; not reloading again",
                   restarts_.size() + 1,
                   std::chrono::duration_cast<std::chrono::seconds>(kRestartSpan).count());
        return;
    }
    restarts_.push_back(now);
    // The reloaded page learns why it started afresh from a marker that only its first document
    // sees (removed when that load has finished).
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    // The marker is still there if the renderer ended again before the previous reload finished.
    // Adding it twice would make the second defineProperty throw, as the property cannot be
    // redefined.
    if (restart_marker_ == nullptr) {
        restart_marker_ =
            webkit_user_script_new(kRestartMarker.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, restart_marker_);
    }
    TLOG_INFO(kTarget, "reloading the page of window `{}` in a new renderer", config_.label);
    webkit_web_view_reload(view_);
}

// Must run while view_ is still set, or the script is released here but stays registered with the
// content manager. Calling it without a marker does nothing.
void WebWindow::drop_restart_marker() {
    if (restart_marker_ == nullptr) return;
    if (view_) {
        webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view_),
                                                  restart_marker_);
    }
    webkit_user_script_unref(restart_marker_);
    restart_marker_ = nullptr;
}

void WebWindow::on_window_event(WindowEventHandler handler) {
    handlers_.push_back(std::make_shared<WindowEventHandler>(std::move(handler)));
}

// Bound to the page current at this moment: once the generation moves on, the channel does not
// carry over to the new page. The window must be owned by a shared_ptr, or the sink's weak pointer
// is empty and nothing wakes the page.
Channel WebWindow::channel(std::uint32_t id) {
    auto sink = std::make_shared<PageChannelSink>(app_, weak_from_this(), channels_,
                                                  channels_->generation());
    return Channel(id, std::move(sink));
}

// Runs on the main thread when a push asks for it. With a fetch held, the queued messages go out
// as its answer; without one, the page is asked to fetch, unless page_waits_ shows that it will do
// so by itself.
void WebWindow::notify_channels() {
    if (!held_pull_) {
        // A page that has its standing fetch out at other times is busy with the last batch and
        // fetches again after it. One still loading has none: it is asked to fetch.
        if (page_waits_ || !widget_) return;
        static constexpr std::string_view kPull =
            "window.__TOLVARIN__&&window.__TOLVARIN__.__pull()";
        webkit_web_view_evaluate_javascript(view_, kPull.data(), static_cast<gssize>(kPull.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    auto batch = channels_->take();
    // One byte or less means no messages. The fetch then stays held for the next notification.
    if (batch.bytes.size() <= 1) return;  // a fetch that came meanwhile took them
    // The member is cleared before answering, so that the same request cannot be answered twice.
    WebKitURISchemeRequest* request = std::exchange(held_pull_, nullptr);
    answer_pull(request, std::move(batch.bytes), held_origin_);
    g_object_unref(request);
}

// Only one fetch is held at a time: an earlier one is answered as empty first. The extra reference
// keeps the request alive after the caller returns, and whoever answers it drops that reference.
void WebWindow::hold_pull(WebKitURISchemeRequest* request, std::string origin) {
    release_pull();
    held_pull_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    held_origin_ = std::move(origin);
}

// Answers the held fetch with a single zero byte, so that it completes instead of hanging when its
// page or window ends.
void WebWindow::release_pull() {
    if (!held_pull_) return;
    WebKitURISchemeRequest* request = std::exchange(held_pull_, nullptr);
    answer_pull(request, std::vector<std::byte>{std::byte{0}}, held_origin_);
    g_object_unref(request);
}

// Only CloseRequested carries the shared flag, and prevented is left untouched for other kinds.
// The flag is read as soon as the handlers return, so a handler that sets it later no longer stops
// the close.
void WebWindow::handle_event(WindowEventKind kind, bool* prevented) {
    WindowEvent event{kind, nullptr};
    if (kind == WindowEventKind::CloseRequested) {
        event.prevent_close = std::make_shared<std::atomic<bool>>(false);
    }
    dispatch(event);
    if (prevented && event.prevent_close) *prevented = event.prevent_close->load();
}

void WebWindow::dispatch(const WindowEvent& event) {
    auto keep = shared_from_this();  // a handler may drop the last other reference
    // Over a copy of the list (a handler may add handlers) that shares the handlers themselves,
    // so that their own state persists between events.
    const auto handlers = handlers_;
    for (const auto& handler : handlers) (*handler)(*this, event);
}

// The order matters. Geometry is read and Destroyed sent while the widgets can still be used, and
// the marker goes before view_ is cleared. Closing the queue makes later sends fail. The app is
// told last, as it may drop its reference; keep holds the object until the end.
void WebWindow::handle_destroy() {
    auto keep = shared_from_this();
    (void)geometry();  // keep the last state for those who ask after the window is gone
    handle_event(WindowEventKind::Destroyed, nullptr);
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), "tolvarin-window", nullptr);
    drop_restart_marker();
    widget_ = nullptr;
    view_ = nullptr;
    channels_->close();
    release_pull();
    app_.window_destroyed(config_.label);
}

// The new values are stored before dispatching, so a configure event caused by a handler is
// compared with them and not reported twice. One event can give both Moved and Resized, in that
// order. If the outer values cannot be read, the event keeps its defaults.
void WebWindow::handle_configure(int x, int y, int width, int height) {
    const bool moved = x != x_ || y != y_;
    const bool resized = width != width_ || height != height_;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    if (moved) {
        WindowEvent event{WindowEventKind::Moved, nullptr};
        // The outer position, as set_outer_position takes it, so that a handler can tell its
        // own moves from the user's.
        if (auto p = outer_position()) event.position = *p;
        dispatch(event);
    }
    if (resized) {
        WindowEvent event{WindowEventKind::Resized, nullptr};
        if (auto s = outer_size()) event.size = *s;
        dispatch(event);
    }
}

void WebWindow::handle_scale_factor() {
    if (!widget_) return;
    const int scale = gtk_widget_get_scale_factor(widget_);
    if (scale == scale_) return;
    // Updated before the dispatch, since position and size conversions in the handlers use scale_.
    scale_ = scale;
    WindowEvent event{WindowEventKind::ScaleFactorChanged, nullptr};
    event.scale_factor = scale;
    dispatch(event);
}

void WebWindow::handle_frame_property() {
    // The frameless guard: whoever turned the frame on, it goes off again at once.
    if (!widget_ || !frameless_guard_) return;
    auto* window = GTK_WINDOW(widget_);
    // Switching a property off raises the same notification again; testing it first ends that
    // recursion, because the second round finds it already off.
    if (gtk_window_get_decorated(window)) gtk_window_set_decorated(window, FALSE);
    if (gtk_window_get_resizable(window)) gtk_window_set_resizable(window, FALSE);
}

namespace {}  // namespace

// Fails until the window is realised. GTK's logical position is multiplied by the scale: (100, 50)
// at scale 2 gives (200, 100).
std::expected<PhysicalPosition, ShellError> WebWindow::outer_position() const {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    if (!gtk_widget_get_realized(widget_)) return std::unexpected(ShellError::not_realised());
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget_), &x, &y);
    return PhysicalPosition{x * scale_, y * scale_};
}

std::expected<PhysicalSize, ShellError> WebWindow::outer_size() const {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    if (!gdk || !gtk_widget_get_realized(widget_))
        return std::unexpected(ShellError::not_realised());
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{frame.width * scale_, frame.height * scale_};
}

std::expected<void, ShellError> WebWindow::set_outer_position(PhysicalPosition position) {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    // The window's gravity is north-west: this places the frame's top-left corner.
    gtk_window_move(GTK_WINDOW(widget_), position.x / scale_, position.y / scale_);
    return {};
}

// At scale 2, with a frame adding 2 by 30 logical pixels, an outer size of 1000 by 700 gives a
// client area of 498 by 320. Before the window is realised the frame is unknown and counts as
// zero. The result is at least 1 by 1, as GTK needs positive sizes.
std::expected<void, ShellError> WebWindow::set_outer_size(PhysicalSize size) {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    int frame_w = 0, frame_h = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(widget_); gdk && gtk_widget_get_realized(widget_)) {
        // GTK sizes the client area: take off what the window manager's frame adds.
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        frame_w = std::max(0, frame.width - gdk_window_get_width(gdk));
        frame_h = std::max(0, frame.height - gdk_window_get_height(gdk));
    }
    const int w = std::max(1, size.width / scale_ - frame_w);
    const int h = std::max(1, size.height / scale_ - frame_h);
    gtk_window_resize(GTK_WINDOW(widget_), w, h);
    return {};
}

// An error means there is no window to ask about; an empty optional means that the window exists
// but GDK names no monitor for it.
std::expected<std::optional<Monitor>, ShellError> WebWindow::current_monitor() const {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    if (!gdk) return std::unexpected(ShellError::not_realised());
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
}

std::expected<NativeHandle, ShellError> WebWindow::native_handle() const {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    if (!gdk || !gtk_widget_get_realized(widget_))
        return std::unexpected(ShellError::not_realised());
    // On another GDK backend, such as Wayland, there is no XID to return, so the call fails even
    // for a realised window.
    if (!GDK_IS_X11_WINDOW(gdk))
        return std::unexpected(ShellError::failed("the window has no X11 handle"));
    return static_cast<NativeHandle>(gdk_x11_window_get_xid(gdk));
}

std::expected<NativeHandle, ShellError> WebWindow::webview_parent_handle() const {
    if (!view_) return std::unexpected(ShellError::failed("ParentWindow: the web view is gone"));
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    // gtk_widget_get_toplevel returns the topmost ancestor even when that is not a window, hence
    // the second test.
    GdkWindow* gdk = top && gtk_widget_is_toplevel(top) ? gtk_widget_get_window(top) : nullptr;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk))
        return std::unexpected(ShellError::failed("ParentWindow returned null HWND"));
    return static_cast<NativeHandle>(gdk_x11_window_get_xid(gdk));
}

// Also false once the window is gone, so false alone does not prove that a live window has no
// frame; resizable behaves alike.
bool WebWindow::decorated() const {
    return widget_ && gtk_window_get_decorated(GTK_WINDOW(widget_));
}

void WebWindow::set_decorated(bool decorated) {
    if (widget_) gtk_window_set_decorated(GTK_WINDOW(widget_), decorated ? TRUE : FALSE);
}

bool WebWindow::resizable() const {
    return widget_ && gtk_window_get_resizable(GTK_WINDOW(widget_));
}

void WebWindow::set_resizable(bool resizable) {
    if (widget_) gtk_window_set_resizable(GTK_WINDOW(widget_), resizable ? TRUE : FALSE);
}

std::expected<void, ShellError> WebWindow::keep_frameless() {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    // A second call must not connect the handlers again, or each change would be handled twice.
    if (frameless_guard_) return {};
    g_signal_connect(widget_, "notify::decorated", G_CALLBACK(on_frame_property), this);
    g_signal_connect(widget_, "notify::resizable", G_CALLBACK(on_frame_property), this);
    // Set before the direct call below, which does nothing without it. That call clears a frame
    // that is already on, for which no notification would come.
    frameless_guard_ = true;
    handle_frame_property();
    return {};
}

std::expected<void, ShellError> WebWindow::set_shape(std::span<const PhysicalRect> rects) {
    if (!widget_) return std::unexpected(ShellError::window_gone());
    GdkWindow* gdk = gtk_widget_get_window(widget_);
    if (!gdk || !gtk_widget_get_realized(widget_))
        return std::unexpected(ShellError::not_realised());
    // An empty list removes the shape and makes the whole window visible and clickable again; it
    // does not hide the window.
    if (rects.empty()) {
        gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
        return {};
    }
    cairo_region_t* region = cairo_region_create();
    for (const auto& r : rects) {
        // GDK works in logical pixels; round outwards so that a scaled shape loses nothing.
        const int x0 = r.x / scale_;
        const int y0 = r.y / scale_;
        // At scale 2, x = 3 and width 4 give x0 = 1 and x1 = 4: logical 1 to 4 covers physical 2
        // to 8, which contains the wanted 3 to 7.
        const int x1 = (r.x + r.width + scale_ - 1) / scale_;
        const int y1 = (r.y + r.height + scale_ - 1) / scale_;
        const cairo_rectangle_int_t rect{x0, y0, x1 - x0, y1 - y0};
        cairo_region_union_rectangle(region, &rect);
    }
    // A cairo region remembers an allocation failure, so one check after the loop covers every
    // union.
    const bool ok = cairo_region_status(region) == CAIRO_STATUS_SUCCESS;
    // The bounding shape: on X11 (SHAPE) it clips both drawing and input.
    if (ok) gdk_window_shape_combine_region(gdk, region, 0, 0);
    cairo_region_destroy(region);
    if (!ok) return std::unexpected(ShellError::failed("the shape region could not be built"));
    return {};
}

void WebWindow::handle_load(int webkit_load_event) {
    const char* uri = webkit_web_view_get_uri(view_);
    const std::string url = uri ? uri : "";
    switch (static_cast<WebKitLoadEvent>(webkit_load_event)) {
        case WEBKIT_LOAD_STARTED:
            // The address approved by allow_navigation is preferred. The view's own URL serves for
            // loads that recorded none.
            app_.page_load(*this, navigating_to_.empty() ? url : navigating_to_,
                           PageLoadEvent::Started);
            navigating_to_.clear();
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document (in a new renderer, if the old one had ended): channels of the old
            // one stop here.
            renderer_gone_ = false;
            // Done at commit rather than at start: until then the old document is still in place
            // and its channels go on working.
            channels_->next_generation();
            release_pull();
            page_waits_ = false;
            break;
        case WEBKIT_LOAD_FINISHED:
            // WebKit also reports a failed load as finished, so the marker does not linger for a
            // later navigation.
            drop_restart_marker();
            app_.page_load(*this, url, PageLoadEvent::Finished);
            break;
        default:
            break;
    }
}

// Asks the app, and remembers the address only if it agrees. The extra reference keeps the window
// alive should the app's handler drop the last other one, since navigating_to_ is written
// afterwards.
bool WebWindow::allow_navigation(std::string_view url) {
    auto keep = shared_from_this();
    if (!app_.allow_navigation(*this, url)) return false;
    // At the start of a load the view still shows the old URL; the page-load handler gets this.
    navigating_to_ = url;
    return true;
}

}  // namespace tolvarin::shell::gtk
