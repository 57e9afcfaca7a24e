// The desktop shell on GTK 3 and WebKitGTK 4.1: windows with web views, the asset and IPC
// schemes, events, channels and the run loop. The entry points for run_app:
//
//   auto app = shell::gtk::build_app(config, invoke, page_load, setup, standard_plugins({...}));
//   if (!app) -> "building the application failed: " + app.error()   (e.g. no display)
//   int code = (*app)->run(run_event_handler);   // returns when the loop ends
//
// run() creates the configured windows when the loop is ready, then calls the setup hook, then
// reports RunEventKind::Ready. SIGINT and SIGTERM ask for exit (a second one exits at once);
// the loop also asks for exit when its last window is destroyed. Every exit passes the
// run-event handlers: ExitRequested (which may be prevented), then Exit.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/config.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tolvarin::shell::gtk {

class WebWindow;

// Runs once on the main thread, after the configured windows exist and before Ready.
using SetupHook = std::function<void(App&)>;

class GtkApp final : public App {
  public:
    ~GtkApp() override;
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    // Runs the loop on the calling thread (it becomes the main thread) and returns the exit
    // code. `handler` sees every run event after the handlers added before run() (those of the
    // plugins) and before those added later. Call once.
    int run(RunEventHandler handler);

    [[nodiscard]] const AppConfig& config() const { return config_; }
    // The names of the registered plugins, in registration (= initialisation) order.
    [[nodiscard]] std::vector<std::string> plugin_names() const;
    // Every navigation of a page asks this hook first (true lets it go on). One hook; a later
    // call replaces it. Main thread.
    void set_navigation_hook(NavigationHook hook);
    // Adds a script that runs in every page (every frame) before the page's own scripts.
    // Affects pages loaded afterwards. Main thread.
    void add_page_script(std::string source);

    // Runs for every window the app creates, before its page loads. Main thread.
    void on_window_created(std::function<void(WebWindow&)> handler);

    // Creates a window from `config` (its label must be new) and loads its page. Main thread.
    [[nodiscard]] std::expected<std::shared_ptr<Window>, ShellError> create_window(
        const WindowConfig& config);

    // shell::App
    [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) override;
    void emit(std::string_view event, const OrderedJson& payload) override;
    void listen(std::string event, std::function<void(const Json& payload)> handler) override;
    void post_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    void exit_now(int code) override;
    void on_run_event(RunEventHandler handler) override;
    void listen_text(std::string event,
                     std::function<void(const std::string& json_text)> handler) override;
    [[nodiscard]] std::string_view shell_name() const override { return "GTK"; }
    [[nodiscard]] std::optional<Json> configured_window(std::string_view label) const override;
    [[nodiscard]] std::expected<std::shared_ptr<Window>, ShellError> build_window(
        const WindowBuild& build) override;
    [[nodiscard]] std::expected<std::optional<Monitor>, ShellError> primary_monitor()
        const override;

    // ---- the rest is for the shell's own schemes and windows (shell/gtk only) ----

    // The origins whose pages may call commands.
    [[nodiscard]] bool origin_allowed(std::string_view origin) const;
    // Dispatches a call to the invoke handler; unhandled names are rejected as not found.
    void dispatch(Invoke& invoke);
    // A page emitted an event: the listeners for its name run (main thread).
    void deliver_page_event(const std::string& event, const Json& payload,
                            const std::string& payload_text);
    [[nodiscard]] std::shared_ptr<WebWindow> window_of_view(const void* web_view);

    // The window with `label` is gone; the last one gone asks the loop to exit.
    void window_destroyed(const std::string& label);
    void page_load(Window& window, std::string_view url, PageLoadEvent event);
    [[nodiscard]] bool allow_navigation(Window& window, std::string_view url);

  private:
    friend std::expected<std::unique_ptr<GtkApp>, std::string> build_app(AppConfig, InvokeHandler,
                                                                         PageLoadHandler, SetupHook,
                                                                         std::vector<Plugin>);
    struct Private;  // GTK-side state, defined in gtk_app.cpp
    GtkApp() = default;
    void run_event(RunEventKind kind, int code, std::shared_ptr<std::atomic<bool>> prevent);
    // `related`: the web view whose context, storage and web process the new one shares (the
    // shell's own context when null). `init_script` goes into the top frame after the bridge.
    [[nodiscard]] std::expected<std::shared_ptr<Window>, ShellError> create_window(
        const WindowConfig& config, WebKitWebView* related, const std::string& init_script);

    AppConfig config_;
    InvokeHandler invoke_;
    PageLoadHandler page_load_;
    SetupHook setup_;
    NavigationHook navigation_;
    std::vector<Plugin> plugins_;
    std::vector<std::shared_ptr<RunEventHandler>> run_handlers_;
    std::vector<std::function<void(WebWindow&)>> window_created_;
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
    mutable std::mutex listeners_mutex_;
    std::multimap<std::string, std::function<void(const Json&)>> listeners_;
    std::multimap<std::string, std::function<void(const std::string&)>> text_listeners_;
    std::unique_ptr<Private> private_;
    int exit_code_ = 0;
    bool exiting_ = false;
    bool exit_requested_ = false;
};

// Initialises GTK (fails when no display can be opened), registers the schemes on the shell's
// web context and initialises the plugins in order. Main thread; call once per process.
[[nodiscard]] std::expected<std::unique_ptr<GtkApp>, std::string> build_app(
    AppConfig config, InvokeHandler invoke, PageLoadHandler page_load, SetupHook setup,
    std::vector<Plugin> plugins);

// The version of the web view engine, e.g. "2.50.6" (WebKitGTK's).
[[nodiscard]] std::string webview_version();

}  // namespace tolvarin::shell::gtk
