// From the process entry to the running event loop.
#include "lib/run_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "lib/exit/app_exit.hpp"
#include "lib/setup.hpp"
#include "open/command_line.hpp"
#include "open/dispatch.hpp"
#include "open/pending_path.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "plug/navigation_guard.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "util/update/update_commands.hpp"

namespace tolvarin::lib {
namespace {

// The configuration is large (windows, plugin tables, the asset table): it is built on a
// thread of its own with this stack.
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// Fatal stops before the panic hook exists end with this code, after a message on stderr.
constexpr int kEarlyFatalExit = 101;

[[noreturn]] void early_fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kEarlyFatalExit);
}

constexpr std::string_view kAppIdentifier = "com.tolvarin-desktop.app";

std::string current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

struct ConfigJob {
    std::optional<shell::gtk::AppConfig> config;
};

void* build_config(void* arg) {
    static_cast<ConfigJob*>(arg)->config = shell::gtk::default_app_config();
    return nullptr;
}

shell::gtk::AppConfig build_config_on_big_stack() {
    ConfigJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigThreadStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_config, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        early_fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    }
    pthread_join(thread, nullptr);
    if (!job.config) early_fatal("building the application configuration failed");
    return std::move(*job.config);
}

}  // namespace

void run_app(int argc, char** argv) {
    // Console control handling has no counterpart here: a terminal's Ctrl+C already reaches
    // this process and its children by default.
    // A peer that goes away mid-write (a proxy command, an SFTP server on a pipe) must end
    // that connection with EPIPE, not the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    if (auto dir = open::parse_command_line(args)) open::set_pending_open_path(std::move(*dir));

    // One instance per user: a later launch hands over and ends before any window exists. A
    // missing private directory or an unreachable holder only costs the hand-over.
    std::unique_ptr<platform::SingleInstance> instance;
    if (auto dir = platform::private_runtime_dir()) {
        platform::HandOver mine{current_directory(), args};
        auto role = platform::SingleInstance::Role::Independent;
        auto acquired = platform::SingleInstance::acquire(*dir, kAppIdentifier, mine, role);
        if (acquired && role == platform::SingleInstance::Role::HandedOver) std::_Exit(0);
        if (acquired && role == platform::SingleInstance::Role::Primary)
            instance = std::move(*acquired);
    }

    // The dispatcher needs the application it serves, which needs the handler: the handler
    // reaches the dispatcher once both exist, before the loop delivers any call.
    std::unique_ptr<Dispatcher> dispatcher;
    shell::InvokeHandler invoke = [&dispatcher](shell::Invoke& call) {
        return dispatcher && dispatcher->handle(call);
    };

    shell::gtk::PluginSettings plugin_settings;
    plugin_settings.second_instance = [](shell::App& a, std::vector<std::string> list,
                                         std::string cwd) {
        open::handle_second_instance(a, list, cwd);
    };
    auto config = build_config_on_big_stack();
    plug::NavigationPolicy navigation{std::string(shell::gtk::kAssetScheme), std::nullopt};
    if (config.dev_server) navigation.dev_origin = config.dev_server->origin;
    plugin_settings.navigation = [navigation](shell::Window& /*window*/, std::string_view url) {
        return plug::on_navigation(url, navigation, &platform::open_with_default_handler);
    };
    auto plugins = shell::gtk::standard_plugins(std::move(plugin_settings));

    runtime::mark_main_thread();
    runtime::start();
    auto app = shell::gtk::build_app(std::move(config), invoke, &on_page_load, &run_setup_or_panic,
                                     std::move(plugins));
    if (!app) early_fatal(fmt::format("building the application failed: {}", app.error()));
    shell::gtk::GtkApp& gtk_app = **app;
    runtime::set_main_poster(
        [&gtk_app](std::function<void()> fn) { gtk_app.post_main(std::move(fn)); });

    dispatcher = std::make_unique<Dispatcher>(gtk_app);
    dispatcher->bind_all(all_commands());
    dispatcher->require_every_name_bound();
    if (instance) {
        instance->listen([&gtk_app](platform::HandOver h) {
            gtk_app.post_main([&gtk_app, h = std::move(h)] {
                open::handle_second_instance(gtk_app, h.args, h.cwd);
            });
        });
    }

    // A restart hands the lock and its socket to the new process before it starts.
    util::update::set_restart_release([&instance] { instance.reset(); });

    int code = gtk_app.run(&on_run_event);
    std::fflush(nullptr);
    // Workers and the blocking pool may still run tasks that hold shell objects: end the
    // process without unwinding them.
    std::_Exit(code);
}

}  // namespace tolvarin::lib
