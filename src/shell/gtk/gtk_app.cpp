#include "shell/gtk/gtk_app.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "platform/known_folders.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/protocols.hpp"

namespace tolvarin::shell::gtk {
namespace {

constexpr const char* kTarget = "tolvarin_desktop_lib::shell::gtk";

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

struct GtkApp::Private {
    WebKitWebContext* context = nullptr;
    std::vector<std::string> page_scripts;
    std::thread::id main_thread;
    std::string csp;
    int signals_seen = 0;
};

GtkApp::~GtkApp() {
    // Windows first: their web views belong to the context.
    auto windows = std::move(windows_);
    windows.clear();
    if (private_ && private_->context) g_object_unref(private_->context);
}

std::expected<std::unique_ptr<GtkApp>, std::string> build_app(AppConfig config,
                                                              InvokeHandler invoke,
                                                              PageLoadHandler page_load,
                                                              SetupHook setup,
                                                              std::vector<Plugin> plugins) {
    // Windows are placed and shaped by the program (the panel window), which a Wayland client
    // cannot do: X11 first (XWayland where there is one), anything else only without it.
    gdk_set_allowed_backends("x11,*");
    // The program name is the X window class and WebKit's default folder name: set both.
    g_set_prgname("tolvarin");
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        auto display = platform::env_value("DISPLAY");
        return std::unexpected(display ? "cannot open the display " + std::string(*display)
                                       : std::string("no display: DISPLAY is not set"));
    }
    // The desktop's clipboard for the sessions (the RDP clipboard reads and writes it).
    platform::install_system_clipboard(make_gtk_clipboard());
    std::unique_ptr<GtkApp> app(new GtkApp());
    app->config_ = std::move(config);
    app->invoke_ = std::move(invoke);
    app->page_load_ = std::move(page_load);
    app->setup_ = std::move(setup);
    app->private_ = std::make_unique<GtkApp::Private>();
    auto& p = *app->private_;
    p.main_thread = std::this_thread::get_id();
    p.csp = content_security_policy();
    // Page storage and the web cache live in the product's own folders.
    const std::string data_dir =
        std::string(g_get_user_data_dir()) + "/" + app->config_.identifier + "/webview";
    const std::string cache_dir =
        std::string(g_get_user_cache_dir()) + "/" + app->config_.identifier + "/webview";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    p.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_asset_scheme(p.context);
    register_ipc_scheme(p.context, *app);

    auto bridge = asset_text("bridge.js");
    if (!bridge) return std::unexpected(std::string("the embedded bridge.js is missing"));
    p.page_scripts.push_back(std::move(*bridge));

    app->plugins_ = std::move(plugins);
    for (const auto& plugin : app->plugins_) {
        if (plugin.init) plugin.init(*app);
    }
    return app;
}

std::string webview_version() {
    return std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

std::vector<std::string> GtkApp::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& plugin : plugins_) names.push_back(plugin.name);
    return names;
}

void GtkApp::set_navigation_hook(NavigationHook hook) {
    navigation_ = std::move(hook);
}

void GtkApp::on_window_created(std::function<void(WebWindow&)> handler) {
    window_created_.push_back(std::move(handler));
}

void GtkApp::add_page_script(std::string source) {
    private_->page_scripts.push_back(std::move(source));
}

int GtkApp::run(RunEventHandler handler) {
    // After the handlers added so far (the plugins'), so that the program's own work at exit,
    // such as draining the log, comes last.
    if (handler) run_handlers_.push_back(std::make_shared<RunEventHandler>(std::move(handler)));
    private_->main_thread = std::this_thread::get_id();
    for (int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkApp*>(data);
                // The first signal asks (a handler may hold the exit back); the second insists.
                if (++self->private_->signals_seen > 1) {
                    self->exit_now(0);
                } else {
                    self->request_exit(0);
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    post_main([this] {
        for (const auto& window : config_.windows) {
            auto created = create_window(window);
            if (!created)
                TLOG_ERROR(kTarget, "cannot create the window {}: {}", window.label,
                           created.error().to_string());
        }
        if (setup_) setup_(*this);
        // Logging exists only from the setup hook on.
        if (!config_.dev_url_warning.empty()) TLOG_WARN(kTarget, "{}", config_.dev_url_warning);
        if (config_.dev_server) {
            TLOG_INFO(kTarget, "pages come from the development server {}",
                      config_.dev_server->url);
        }
        run_event(RunEventKind::Ready, 0, nullptr);
    });
    gtk_main();
    return exit_code_;
}

std::expected<std::shared_ptr<Window>, ShellError> GtkApp::create_window(
    const WindowConfig& config) {
    return create_window(config, nullptr, {});
}

std::expected<std::shared_ptr<Window>, ShellError> GtkApp::create_window(
    const WindowConfig& config, WebKitWebView* related, const std::string& init_script) {
    if (windows_.contains(config.label)) {
        return std::unexpected(
            ShellError::refused("a window labelled " + config.label + " exists already"));
    }
    auto& p = *private_;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const auto add_script = [content](const std::string& source, bool top_frame_only) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(),
                                   top_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                  : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    for (std::size_t i = 0; i < p.page_scripts.size(); ++i) {
        // The bridge (first) goes only into the top frame: channels and events belong to the
        // page, and a frame with a shim of its own would take the page's channel messages.
        // The plugins' scripts (key and link handling) go into every frame.
        add_script(p.page_scripts[i], i == 0);
        // The window's own script needs the bridge and runs before everything else.
        if (i == 0 && !init_script.empty()) add_script(init_script, true);
    }
    // Media may start without a user gesture, as the product's pages expect.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // A related view takes its context, data manager and web process from the other view, as
    // webkit_web_view_new_with_related_view does; this form also sets the content manager.
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(
                               WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", content, "default-content-security-policy",
                               p.csp.c_str(), "website-policies", policies, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(
                               WEBKIT_TYPE_WEB_VIEW, "web-context", p.context,
                               "user-content-manager", content, "default-content-security-policy",
                               p.csp.c_str(), "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (auto console = platform::env_value("TOLVARIN_WEBVIEW_CONSOLE");
        console && console->front() == '1') {
        // A debugging aid: page console messages go to standard output.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    auto window = std::make_shared<WebWindow>(*this, config, view);
    windows_.emplace(config.label, window);
    for (const auto& handler : window_created_) handler(*window);
    window->start(resolve_window_url(config, config_.dev_server));
    return window;
}

std::optional<Json> GtkApp::configured_window(std::string_view label) const {
    for (const auto& w : config_.windows) {
        if (w.label == label) return window_config_json(w);
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<Window>, ShellError> GtkApp::build_window(const WindowBuild& build) {
    auto config = parse_window_config(build.config);
    if (!config) return std::unexpected(ShellError::refused(config.error()));
    auto main = windows_.find("main");
    if (main == windows_.end() || !main->second->alive()) {
        return std::unexpected(ShellError::refused("no main window to share a web context with"));
    }
    return create_window(*config, main->second->view(), build.init_script);
}

std::expected<std::optional<Monitor>, ShellError> GtkApp::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(ShellError::failed("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without RandR's primary output name none: the first monitor stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<WebWindow> GtkApp::window_of_view(const void* web_view) {
    for (const auto& [label, window] : windows_) {
        if (window->view() == web_view) return window;
    }
    return nullptr;
}

void GtkApp::emit(std::string_view event, const OrderedJson& payload) {
    if (std::this_thread::get_id() != private_->main_thread) {
        post_main([this, name = std::string(event), payload] { emit(name, payload); });
        return;
    }
    // Copy: an event handler in a page cannot close a window synchronously, but be safe.
    const auto windows = windows_;
    for (const auto& [label, window] : windows) window->emit(event, payload);
}

void GtkApp::listen(std::string event, std::function<void(const Json& payload)> handler) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(std::move(event), std::move(handler));
}

void GtkApp::listen_text(std::string event,
                         std::function<void(const std::string& json_text)> handler) {
    std::lock_guard lock(listeners_mutex_);
    text_listeners_.emplace(std::move(event), std::move(handler));
}

void GtkApp::deliver_page_event(const std::string& event, const Json& payload,
                                const std::string& payload_text) {
    std::vector<std::function<void(const Json&)>> handlers;
    std::vector<std::function<void(const std::string&)>> text_handlers;
    {
        std::lock_guard lock(listeners_mutex_);
        auto [first, last] = listeners_.equal_range(event);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
        auto [tfirst, tlast] = text_listeners_.equal_range(event);
        for (auto it = tfirst; it != tlast; ++it) text_handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) handler(payload);
    for (const auto& handler : text_handlers) handler(payload_text);
}

void GtkApp::post_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}

void GtkApp::request_exit(int code) {
    if (std::this_thread::get_id() != private_->main_thread) {
        post_main([this, code] { request_exit(code); });
        return;
    }
    if (exiting_ || exit_requested_) return;
    exit_requested_ = true;  // one request at a time: handlers see it once
    auto prevent = std::make_shared<std::atomic<bool>>(false);
    run_event(RunEventKind::ExitRequested, code, prevent);
    exit_requested_ = false;
    if (!prevent->load()) exit_now(code);
}

void GtkApp::exit_now(int code) {
    if (std::this_thread::get_id() != private_->main_thread) {
        post_main([this, code] { exit_now(code); });
        return;
    }
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    run_event(RunEventKind::Exit, code, nullptr);
    gtk_main_quit();
}

void GtkApp::on_run_event(RunEventHandler handler) {
    run_handlers_.push_back(std::make_shared<RunEventHandler>(std::move(handler)));
}

void GtkApp::run_event(RunEventKind kind, int code, std::shared_ptr<std::atomic<bool>> prevent) {
    const RunEvent event{kind, code, std::move(prevent)};
    // Over a copy of the list (a handler may add handlers) that shares the handlers themselves,
    // so that their own state persists between events.
    const auto handlers = run_handlers_;
    for (const auto& handler : handlers) (*handler)(*this, event);
}

bool GtkApp::origin_allowed(std::string_view origin) const {
    if (origin == kAssetOrigin) return true;
    return config_.dev_server && origin == config_.dev_server->origin;
}

void GtkApp::dispatch(Invoke& invoke) {
    if (invoke_ && invoke_(invoke)) return;
    invoke.responder.reject(OrderedJson("Command " + invoke.command + " not found"));
}

void GtkApp::window_destroyed(const std::string& label) {
    windows_.erase(label);
    if (windows_.empty() && !exiting_) request_exit(0);
}

void GtkApp::page_load(Window& window, std::string_view url, PageLoadEvent event) {
    if (page_load_) page_load_(window, url, event);
}

bool GtkApp::allow_navigation(Window& window, std::string_view url) {
    return !navigation_ || navigation_(window, url);
}

}  // namespace tolvarin::shell::gtk
