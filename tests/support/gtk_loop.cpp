#include "support/gtk_loop.hpp"

#include <cstdlib>
#include <future>

#include <pthread.h>

#include <gtk/gtk.h>

#include "shell/gtk/gtk_clipboard.hpp"

namespace tolvarin::testing {

GtkLoop::GtkLoop() {
    if (!std::getenv("DISPLAY")) {
        error_ = "no X display: run under xvfb-run (package xvfb)";
        return;
    }
    std::promise<std::shared_ptr<platform::Clipboard>> made;
    auto future = made.get_future();
    thread_ = std::thread([&made] {
        pthread_setname_np(pthread_self(), "tolvarin-gtk");
        if (!gtk_init_check(nullptr, nullptr)) {
            made.set_value(nullptr);
            return;
        }
        made.set_value(shell::gtk::make_gtk_clipboard());
        gtk_main();
    });
    clipboard_ = future.get();
    if (!clipboard_) error_ = "GTK cannot open the display " + std::string(std::getenv("DISPLAY"));
}

GtkLoop::~GtkLoop() {
    clipboard_.reset();
    if (!thread_.joinable()) return;
    if (error_.empty())
        g_idle_add(
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    thread_.join();
}

std::string xclip_missing() {
    if (std::system("command -v xclip >/dev/null 2>&1") == 0) return {};
    return "xclip is missing: install the Debian package xclip";
}

}  // namespace tolvarin::testing
