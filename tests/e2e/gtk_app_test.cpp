// The GTK application's own life: the embedded page, its files and the shim, key presses, close
// requests that window handlers may refuse, exits that pass the run-event handlers (and may be
// held back), and the window states saved at exit.
#include "shell/gtk/gtk_app.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>  // the view inside WebWindow

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/window_state.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::shell::gtk {
namespace {
using tolvarin::testing::read_file;

// Ends the app's loop with code 99 when a test takes longer than `limit`; joined when destroyed.
class Watchdog {
  public:
    Watchdog(GtkApp& app, std::chrono::seconds limit)
        : thread_([this, &app, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) app.exit_now(99);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Sends a key press and release to a toplevel as the X server's events would arrive.
void press(GtkWidget* toplevel, guint keyval, GdkModifierType state) {
    GdkDisplay* display = gdk_display_get_default();
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                          &count) &&
        count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    event->type = GDK_KEY_RELEASE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

std::string kind_name(WindowEventKind k) {
    switch (k) {
        case WindowEventKind::CloseRequested:
            return "close-requested";
        case WindowEventKind::Destroyed:
            return "destroyed";
        default:
            return "";
    }
}

TEST(GtkShell, EmbeddedPageCloseRequestsAndExitsPassTheHandlers) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display)
        << "no display: run the GUI tests under xvfb-run (make test does)";
    tolvarin::testing::TempDir
        home;  // the web view's storage and cache go here, not into the real home
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    AppConfig config = default_app_config();
    config.dev_server.reset();  // the embedded assets
    // A state saved by an earlier run: not applied when the window opens, kept when unrelated.
    const auto state_file = window_state_file(config.identifier);
    std::filesystem::create_directories(state_file.parent_path());
    std::ofstream(state_file)
        << R"({"main":{"width":700,"height":550,"x":5,"y":6,"maximized":false},)"
           R"("island":{"width":300,"height":40,"x":1,"y":2,"maximized":false}})";
    std::optional<WindowGeometry> opened;

    std::vector<std::string> seen;  // main thread only
    std::vector<std::string> page_checks;
    std::vector<std::string> calls;
    Json assets;
    std::thread exiter;
    std::thread typist;
    std::string keys;
    GtkApp* app_ptr = nullptr;
    // Key presses through GTK's event path into the web view, then what the page saw of them,
    // then a call after which the test closes the window.
    auto press_keys_then_ping = [&] {
        typist = std::thread([&] {
            app_ptr->post_main([&] {
                auto main = std::dynamic_pointer_cast<WebWindow>(app_ptr->window("main"));
                main->set_focus();  // no window manager gives it the focus here
                GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(main->view()));
                press(top, GDK_KEY_F5, GdkModifierType(0));
                press(top, GDK_KEY_r, GDK_CONTROL_MASK);
                press(top, GDK_KEY_a, GdkModifierType(0));
            });
            // Until the page has seen all three presses (or the limit passed): one question
            // to the page at a time.
            std::atomic<int> seen_keys{0};
            std::atomic<bool> asking{false};
            (void)tolvarin::testing::eventually(
                [&] {
                    if (seen_keys.load() >= 3) return true;
                    if (!asking.exchange(true)) {
                        app_ptr->post_main([&] {
                            app_ptr->window("main")->eval(
                                "__keys.length", [&](std::optional<std::string> r) {
                                    seen_keys =
                                        r && !r->empty() &&
                                                std::isdigit(static_cast<unsigned char>(r->front()))
                                            ? std::stoi(*r)
                                            : 0;
                                    asking = false;
                                });
                        });
                    }
                    return false;
                },
                std::chrono::seconds(10));
            app_ptr->post_main([&] {
                auto main = app_ptr->window("main");
                main->eval("__keys",
                           [&](std::optional<std::string> r) { keys = r.value_or("failed"); });
                main->eval("window.__TOLVARIN__.invoke('ping', {}); 1", {});
            });
        });
    };
    auto built = build_app(
        config,
        [&](Invoke& call) {
            // The shipped page makes calls of its own at load; only the test's two count.
            if (call.command == "assets" || call.command == "ping")
                calls.push_back(call.command + " from " + call.webview_label);
            if (call.command == "assets") {
                assets = std::get<Json>(call.payload)["list"];
                press_keys_then_ping();
            }
            call.responder.resolve("pong");
            if (call.command == "ping") {
                // Close as the user would; the first request is refused below.
                app_ptr->post_main([&] {
                    std::dynamic_pointer_cast<WebWindow>(app_ptr->window("main"))->request_close();
                });
            }
            return true;
        },
        [&](Window& window, std::string_view url, PageLoadEvent event) {
            if (event != PageLoadEvent::Finished) return;
            seen.push_back("loaded " + std::string(url));
            opened = static_cast<WebWindow&>(window).geometry();
            // What the page sees: the embedded index.html and the shim; then a call from it.
            window.eval(
                "[document.title, typeof window.__TOLVARIN__.invoke, "
                "typeof window.__TOLVARIN__.Channel]",
                [&](std::optional<std::string> r) { page_checks.push_back(r.value_or("failed")); });
            // The page's own files come from the asset scheme, decompressed, typed, or 404;
            // then a call, after which the test closes the window. Sizes in bytes: a page may
            // hold characters outside ASCII.
            window.eval(
                "Promise.all(['/bridge.js', '/', '/missing.txt'].map(p => fetch(p).then(async r => "
                "[r.status, r.headers.get('Content-Type'), (await r.arrayBuffer()).byteLength])))"
                ".then(list => window.__TOLVARIN__.invoke('assets', { list })); "
                "window.__keys = []; addEventListener('keydown', "
                "e => __keys.push([e.key, e.ctrlKey, e.defaultPrevented])); 1",
                {});
        },
        [&](App& app) {
            app.window("main")->on_window_event(
                [&, refused = false](Window&, const WindowEvent& e) mutable {
                    const std::string name = kind_name(e.kind);
                    if (name.empty()) return;
                    seen.push_back(name);
                    if (e.kind == WindowEventKind::CloseRequested && !refused) {
                        refused = true;
                        e.prevent_close->store(true);
                        app.post_main([&] {
                            auto main = std::dynamic_pointer_cast<WebWindow>(app.window("main"));
                            seen.push_back(main && main->alive() ? "still open" : "closed anyway");
                            if (main) main->close();  // the handlers are asked again
                        });
                    }
                });
        },
        standard_plugins({}));
    ASSERT_TRUE(built) << built.error();
    GtkApp& app = **built;
    app_ptr = &app;
    app.on_run_event([&, held = false](App& a, const RunEvent& e) mutable {
        switch (e.kind) {
            case RunEventKind::Ready:
                seen.push_back("ready");
                break;
            case RunEventKind::ExitRequested:
                seen.push_back("exit requested " + std::to_string(e.code));
                if (!held) {
                    // The last window went away; hold the exit back and end later from a worker.
                    held = true;
                    e.prevent_exit->store(true);
                    exiter = std::thread([&a] { a.request_exit(7); });
                }
                break;
            case RunEventKind::Exit:
                seen.push_back("exit " + std::to_string(e.code));
                break;
        }
    });
    int code = 0;
    {
        Watchdog watchdog(app, std::chrono::seconds(30));
        code = app.run({});
    }
    if (exiter.joinable()) exiter.join();
    if (typist.joinable()) typist.join();

    EXPECT_EQ(code, 7);
    const std::vector<std::string> expected = {"ready",
                                               "loaded tolvarin-asset://localhost/index.html",
                                               "close-requested",
                                               "still open",
                                               "close-requested",
                                               "destroyed",
                                               "exit requested 0",
                                               "exit requested 7",
                                               "exit 7"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(page_checks, std::vector<std::string>{R"(["Tolvarin","function","function"])"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "assets from main");
    EXPECT_EQ(calls[1], "ping from main");
    ASSERT_EQ(assets.size(), 3u) << assets.dump();
    EXPECT_EQ(assets[0][0], 200);
    EXPECT_EQ(assets[0][1], "text/javascript; charset=utf-8");
    EXPECT_EQ(assets[0][2],
              read_file(std::string(TOLVARIN_SOURCE_DIR) + "/assets/bridge.js").size());
    EXPECT_EQ(assets[1][0], 200);
    EXPECT_EQ(assets[1][1], "text/html; charset=utf-8");
    EXPECT_EQ(assets[1][2],
              read_file(std::string(TOLVARIN_SOURCE_DIR) + "/assets/index.html").size());
    EXPECT_EQ(assets[2][0], 404);
    EXPECT_EQ(app.window("main"), nullptr);
    // The window opened at its configured size; its state at the end was saved at exit.
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::make_pair(opened->width, opened->height), std::make_pair(900, 600));
    std::ifstream saved_in(state_file);
    const Json saved = Json::parse(saved_in, nullptr, false);
    EXPECT_EQ(saved["main"]["width"], 900) << saved.dump();
    EXPECT_EQ(saved["main"]["height"], 600);
    EXPECT_EQ(saved["main"]["maximized"], false);
    EXPECT_EQ(saved["island"],
              (Json{{"width", 300}, {"height", 40}, {"x", 1}, {"y", 2}, {"maximized", false}}));
    // F5 and Ctrl+R reach the page with their default handling suppressed, other keys without;
    // the page was loaded once, so nothing reloaded it.
    EXPECT_EQ(keys, R"([["F5",false,true],["r",true,true],["a",false,false]])");
    EXPECT_EQ(
        std::ranges::count_if(seen, [](const std::string& e) { return e.starts_with("loaded"); }),
        1);
}

TEST(GtkShell, AWindowBuiltAtRunTimeSharesTheMainWindowsContext) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display)
        << "no display: run the GUI tests under xvfb-run (make test does)";
    tolvarin::testing::TempDir home;
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    AppConfig config = default_app_config();
    config.dev_server.reset();
    GtkApp* app_ptr = nullptr;
    std::vector<std::string> seen;  // main thread only
    std::string page_text;
    std::string emitted;
    // The script sees the bridge already and runs in the top frame only.
    const std::string init =
        "window.__init = [window.top === window ? 'top' : 'frame', typeof window.__TOLVARIN__];";
    const auto finish = [&] {
        auto panel = app_ptr->window("panel");
        // Geometry, monitor, handle, frame and shape of a realised window.
        seen.push_back(panel->native_handle() ? "handle" : "no handle");
        auto monitor = panel->current_monitor();
        seen.push_back(monitor && *monitor && (*monitor)->scale_factor == 1.0 &&
                               (*monitor)->work_area.width > 0
                           ? "monitor"
                           : "no monitor");
        auto primary = app_ptr->primary_monitor();
        seen.push_back(primary && *primary ? "primary" : "no primary");
        seen.push_back(panel->decorated() ? "decorated" : "frameless");
        (void)panel->keep_frameless();
        panel->set_decorated(true);
        panel->set_resizable(true);
        seen.push_back(panel->decorated() || panel->resizable() ? "frame back" : "kept frameless");
        const PhysicalRect shape[] = {{10, 0, 100, 20}};
        seen.push_back(panel->set_shape(shape) ? "shaped" : "not shaped");
        auto again = app_ptr->build_window({Json{{"label", "panel"}}, ""});
        seen.push_back(again ? "built twice" : again.error().to_string());
        auto bad = app_ptr->build_window({Json{{"label", 3}}, ""});
        seen.push_back(bad ? "built" : bad.error().to_string());
        app_ptr->exit_now(0);
    };
    auto built = build_app(
        config, {},
        [&](Window& window, std::string_view, PageLoadEvent event) {
            if (event != PageLoadEvent::Finished) return;
            if (window.label() == "main") {
                auto panel = app_ptr->build_window({Json{{"label", "panel"},
                                                         {"url", "index.html"},
                                                         {"width", 300},
                                                         {"height", 200},
                                                         {"decorations", false},
                                                         {"transparent", true}},
                                                    init});
                seen.push_back(panel ? "built" : panel.error().to_string());
                return;
            }
            auto& main = static_cast<WebWindow&>(*app_ptr->window("main"));
            auto& panel = static_cast<WebWindow&>(window);
            seen.push_back(webkit_web_view_get_context(panel.view()) ==
                                   webkit_web_view_get_context(main.view())
                               ? "same context"
                               : "other context");
            seen.push_back(webkit_web_view_get_website_data_manager(panel.view()) ==
                                   webkit_web_view_get_website_data_manager(main.view())
                               ? "same data"
                               : "other data");
            window.eval("window.__init",
                        [&](std::optional<std::string> r) { page_text = r.value_or("failed"); });
            // An event body with a key twice: the text listener gets the payload as sent.
            window.eval(
                "fetch('tolvarin-ipc://localhost/.emit', {method: 'POST', headers: "
                "{'Content-Type': 'application/json'}, body: "
                "'{\"event\":\"dup\",\"payload\":{\"a\":1,\"a\":2.50,\"b\":[true,null]}}'}); 1",
                {});
        },
        {}, standard_plugins({}));
    ASSERT_TRUE(built) << built.error();
    app_ptr = built->get();
    (*built)->listen_text("dup", [&](const std::string& text) {
        emitted = text;
        finish();
    });
    Watchdog watchdog(**built, std::chrono::seconds(30));
    EXPECT_EQ((*built)->run({}), 0);
    EXPECT_EQ(page_text, R"(["top","object"])");
    EXPECT_EQ(emitted, R"({"a":1,"a":2.50,"b":[true,null]})");
    EXPECT_EQ(seen,
              (std::vector<std::string>{"built", "same context", "same data", "handle", "monitor",
                                        "primary", "frameless", "kept frameless", "shaped",
                                        "a window labelled panel exists already",
                                        "invalid window configuration: `label` must be a string"}));
}

}  // namespace
}  // namespace tolvarin::shell::gtk

namespace tolvarin::shell::gtk {
namespace {

TEST(GtkShell, ARendererIsAliveUntilItsProcessEnds) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display)
        << "no display: run the GUI tests under xvfb-run (make test does)";
    tolvarin::testing::TempDir home;
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    AppConfig config = default_app_config();
    config.dev_server.reset();
    std::vector<std::string> probes;
    GtkApp* app_ptr = nullptr;
    auto built = build_app(
        config, {},
        [&](Window& window, std::string_view, PageLoadEvent event) {
            if (event != PageLoadEvent::Finished || !probes.empty()) return;
            probes.push_back(window.probe_renderer(std::chrono::seconds(5)) ? "alive" : "dead");
            auto& web = static_cast<WebWindow&>(window);
            webkit_web_view_terminate_web_process(web.view());
            probes.push_back(window.probe_renderer(std::chrono::seconds(5)) ? "alive" : "dead");
            app_ptr->exit_now(0);
        },
        {}, standard_plugins({}));
    ASSERT_TRUE(built) << built.error();
    app_ptr = built->get();
    Watchdog watchdog(**built, std::chrono::seconds(30));
    EXPECT_EQ((*built)->run({}), 0);
    EXPECT_EQ(probes, (std::vector<std::string>{"alive", "dead"}));
}

}  // namespace
}  // namespace tolvarin::shell::gtk
