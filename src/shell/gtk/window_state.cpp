#include "shell/gtk/window_state.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>

#include <glib.h>
#include <gtk/gtk.h>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace tolvarin::shell::gtk {
namespace {

constexpr const char* kTarget = "tolvarin_desktop_lib::shell::gtk::window_state";

Json read_states(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto states = core::parse_json(text);
    return states && states->is_object() ? std::move(*states) : Json::object();
}

Json to_json(const WindowGeometry& g) {
    return Json{{"width", g.width},
                {"height", g.height},
                {"x", g.x},
                {"y", g.y},
                {"maximized", g.maximized}};
}

// The states recorded in this run, by label; saved at exit over the ones of earlier runs.
struct Recorder {
    std::map<std::string, WindowGeometry> states;

    void save(const std::string& identifier) const {
        const auto file = window_state_file(identifier);
        Json all = read_states(file);
        for (const auto& [label, g] : states) all[label] = to_json(g);
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        const auto temp = file.string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << all.dump(2);
            if (!out) {
                TLOG_WARN(kTarget, "cannot write the window states to {}", temp);
                return;
            }
        }
        std::filesystem::rename(temp, file, ec);
        if (ec) TLOG_WARN(kTarget, "cannot save the window states: {}", ec.message());
    }
};

}  // namespace

std::filesystem::path window_state_file(const std::string& identifier) {
    return std::filesystem::path(g_get_user_config_dir()) / identifier / ".window-state.json";
}

void install_window_state(GtkApp& app) {
    auto recorder = std::make_shared<Recorder>();
    app.on_window_created([recorder](WebWindow& window) {
        window.on_window_event([recorder](Window& w, const WindowEvent& e) {
            if (e.kind != WindowEventKind::Moved && e.kind != WindowEventKind::Resized &&
                e.kind != WindowEventKind::Destroyed) {
                return;
            }
            recorder->states[w.label()] = static_cast<WebWindow&>(w).geometry();
        });
    });
    app.on_run_event([recorder](App& a, const RunEvent& e) {
        if (e.kind != RunEventKind::Exit) return;
        auto& gtk_app = static_cast<GtkApp&>(a);
        for (const auto& window : gtk_app.config().windows) {
            if (auto w = std::dynamic_pointer_cast<WebWindow>(gtk_app.window(window.label))) {
                recorder->states[window.label] = w->geometry();
            }
        }
        recorder->save(gtk_app.config().identifier);
    });
}

std::expected<void, std::string> restore_window_state(GtkApp& app, WebWindow& window) {
    if (!window.alive()) return std::unexpected("the window " + window.label() + " is gone");
    const Json all = read_states(window_state_file(app.config().identifier));
    if (!all.contains(window.label()) || !all[window.label()].is_object()) {
        return std::unexpected("no saved state for the window " + window.label());
    }
    const Json& s = all[window.label()];
    const auto number = [&](const char* key) {
        return s.contains(key) && s[key].is_number_integer() ? s[key].get<int>() : -1;
    };
    GtkWindow* gtk_window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view())));
    if (number("width") > 0 && number("height") > 0) {
        gtk_window_resize(gtk_window, number("width"), number("height"));
    }
    if (number("x") >= 0 && number("y") >= 0) gtk_window_move(gtk_window, number("x"), number("y"));
    if (s.value("maximized", false)) gtk_window_maximize(gtk_window);
    return {};
}

}  // namespace tolvarin::shell::gtk
