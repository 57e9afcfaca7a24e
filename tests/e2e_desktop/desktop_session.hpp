// One private desktop for one test: a temporary home with its own XDG directories and runtime
// directory (mode 0700), a session bus of its own (dbus-daemon, started here), optionally a
// window manager (openbox) on the test's display, and the development server on
// 127.0.0.1:1420 that serves the test page. The application is launched into that environment.
//
// The test page reports to the server: "ready" once loaded; "event" for every open-path,
// deep-link and quit-request event (numbered in arrival order); "done" for every command the
// test gave it through /command (call an IPC command, navigate, read its address).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/page_server.hpp"
#include "e2e_desktop/child_process.hpp"
#include "e2e_desktop/x11_window.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kDevUrl = "http://127.0.0.1:1420/";

inline constexpr const char* kTestPage =
    R"html(<!doctype html><html><head><title>desktop test page</title></head><body><script>
const T = window.__TOLVARIN__;
const report = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
let count = 0;
for (const name of ['open-path', 'deep-link://new-url', 'app-quit-requested']) {
  T.listen(name, (e) => report('event', { n: ++count, event: name, payload: e.payload }));
}
const actions = {
  invoke: (arg) => T.invoke(arg.command, arg.args),
  go: (url) => { window.location = url; return null; },
  href: () => location.href,
};
async function settle(run) {
  try { return { ok: true, value: await run() }; }
  catch (e) { return { ok: false, value: e instanceof Error ? String(e) : e }; }
}
let last = 0;
async function poll() {
  try {
    const command = await (await fetch('/command')).json();
    if (command.seq > last) {
      last = command.seq;
      const out = await settle(() => actions[command.action](command.arg));
      await report('done', Object.assign({ seq: command.seq }, out));
    }
  } catch (e) { /* the next round tries again */ }
  setTimeout(poll, 50);
}
report('ready', location.href).then(poll);
</script></body></html>)html";

struct SessionOptions {
    bool window_manager = false;  // start openbox on the display
};

class DesktopSession {
  public:
    explicit DesktopSession(SessionOptions options = {}) : dev_(1420) {
        if (!has_display()) {
            problem_ = "no display: run the GUI tests under xvfb-run (make test does)";
            return;
        }
        display_ = hold_display(10s);
        if (!display_) {
            problem_ = "cannot open the display named by DISPLAY";
            return;
        }
        if (!dev_.ok()) {
            problem_ = "cannot listen on 127.0.0.1:1420: " + dev_.error();
            return;
        }
        dev_.add_page("/", kTestPage);
        dev_.add_page("/command", R"({"seq":0})", "application/json");
        for (const char* sub : {"home", "config", "data", "state", "cache", "runtime"}) {
            fs::create_directories(dir_.path() / sub);
        }
        ::chmod((dir_.path() / "runtime").c_str(), 0700);
        build_environment();
        if (!start_bus()) return;
        if (options.window_manager) start_window_manager();
    }
    ~DesktopSession() {
        if (window_manager_) window_manager_->stop(5s);
        if (bus_) bus_->stop(5s);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Empty when the session is ready; otherwise what is missing.
    [[nodiscard]] const std::string& problem() const { return problem_; }
    [[nodiscard]] const fs::path& root() const { return dir_.path(); }
    [[nodiscard]] fs::path config_home() const { return root() / "config"; }
    [[nodiscard]] fs::path data_home() const { return root() / "data"; }
    [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
    [[nodiscard]] fs::path log_file() const {
        return root() / "state" / "com.tolvarin-desktop.app" / "logs" / "tolvarin.log";
    }
    [[nodiscard]] std::string log() const { return read_text(log_file()); }

    // Starts the application with `args` after the program path; its output goes to a file
    // named `name` in the session's folder.
    [[nodiscard]] std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& args,
                                                       const std::string& name = "app") {
        std::vector<std::string> argv{TOLVARIN_APP_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, env_, root() / (name + ".out"), true);
    }

    // Waits until the page has reported "ready" `count` times in all.
    [[nodiscard]] bool wait_ready(std::chrono::milliseconds limit, std::size_t count = 1) const {
        return dev_.wait_reports(
            [&](const std::vector<std::string>& reports) {
                return named("ready", reports).size() >= count;
            },
            limit);
    }
    [[nodiscard]] std::size_t ready_count() const { return named("ready", dev_.reports()).size(); }

    // Gives the page one command and waits for its outcome {seq, ok, value}.
    [[nodiscard]] std::optional<Json> call_page(const std::string& action, const Json& arg,
                                                std::chrono::milliseconds limit = 10s) {
        return call_page_at("/command", "done", action, arg, limit);
    }
    // The same for another page of the test that polls `command_path` and reports its
    // outcomes as `done_name`.
    [[nodiscard]] std::optional<Json> call_page_at(const std::string& command_path,
                                                   const std::string& done_name,
                                                   const std::string& action, const Json& arg,
                                                   std::chrono::milliseconds limit = 10s) {
        const int seq = ++seq_;
        dev_.add_page(command_path, Json{{"seq", seq}, {"action", action}, {"arg", arg}}.dump(),
                      "application/json");
        std::optional<Json> outcome;
        dev_.wait_reports(
            [&](const std::vector<std::string>& reports) {
                for (const Json& done : named(done_name, reports)) {
                    if (done.value("seq", 0) == seq) outcome = done;
                }
                return outcome.has_value();
            },
            limit);
        return outcome;
    }
    // Serves one more page (or file) of the test on the development server.
    void serve(const std::string& path, const std::string& body,
               const std::string& type = "text/html") {
        dev_.add_page(path, body, type);
    }
    // The values of every report named `name`, in arrival order.
    [[nodiscard]] std::vector<Json> reports_named(const std::string& name) const {
        return named(name, dev_.reports());
    }
    // Waits until `count` reports named `name` have arrived.
    [[nodiscard]] bool wait_reports_named(const std::string& name, std::size_t count,
                                          std::chrono::milliseconds limit) const {
        return dev_.wait_reports(
            [&](const std::vector<std::string>& reports) {
                return named(name, reports).size() >= count;
            },
            limit);
    }
    // Gives the page one IPC call that it may never see answered (its process goes away), to
    // be fetched once: a page loaded later does not run it again.
    void invoke_once(const std::string& command, const Json& args = Json::object()) {
        const int seq = ++seq_;
        dev_.add_page_once("/command",
                           Json{{"seq", seq},
                                {"action", "invoke"},
                                {"arg", Json{{"command", command}, {"args", args}}}}
                               .dump(),
                           R"({"seq":0})", "application/json");
    }
    // Calls an IPC command from the page; its outcome as the page saw it.
    [[nodiscard]] std::optional<Json> invoke(const std::string& command,
                                             const Json& args = Json::object()) {
        return call_page("invoke", Json{{"command", command}, {"args", args}});
    }

    // The events the page received, in arrival order: {n, event, payload}.
    [[nodiscard]] std::vector<Json> events() const { return events_in(dev_.reports()); }
    // Waits until the page has received `count` events named `event`.
    [[nodiscard]] bool wait_events(const std::string& event, std::size_t count,
                                   std::chrono::milliseconds limit) const {
        return dev_.wait_reports(
            [&](const std::vector<std::string>& reports) {
                return static_cast<std::size_t>(std::ranges::count_if(
                           events_in(reports),
                           [&](const Json& e) { return e.value("event", "") == event; })) >= count;
            },
            limit);
    }

    // What to show when a step fails: the application's output and the end of its log.
    [[nodiscard]] std::string diagnostics(const ChildProcess& app) const {
        const std::string log_text = log();
        return "\n--- application output:\n" + app.output() + "\n--- log (end):\n" +
               log_text.substr(log_text.size() > 4000 ? log_text.size() - 4000 : 0);
    }

  private:
    static bool has_display() {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0';
    }

    // The server's waits hold its lock while they test: they get the reports passed in.
    [[nodiscard]] static std::vector<Json> events_in(const std::vector<std::string>& reports) {
        auto all = named("event", reports);
        std::ranges::sort(all, {}, [](const Json& e) { return e.value("n", 0); });
        return all;
    }

    [[nodiscard]] static std::vector<Json> named(const std::string& name,
                                                 const std::vector<std::string>& reports) {
        std::vector<Json> found;
        for (const auto& text : reports) {
            Json r = Json::parse(text, nullptr, false);
            if (r.is_object() && r.value("name", "") == name)
                found.push_back(r.value("value", Json()));
        }
        return found;
    }

    void build_environment() {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
                entry.starts_with("TOLVARIN_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
                continue;
            }
            env_.push_back(entry);
        }
        // Where the desktop looks for handlers: the system's entries, after the private ones.
        env_.push_back("XDG_DATA_DIRS=/usr/local/share:/usr/share");
        env_.push_back("HOME=" + (root() / "home").string());
        env_.push_back("XDG_CONFIG_HOME=" + config_home().string());
        env_.push_back("XDG_DATA_HOME=" + data_home().string());
        env_.push_back("XDG_STATE_HOME=" + (root() / "state").string());
        env_.push_back("XDG_CACHE_HOME=" + (root() / "cache").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (root() / "runtime").string());
        env_.push_back(std::string("TOLVARIN_DEV_URL=") + kDevUrl);
        // No accessibility bus: it would be one more service started on the private bus.
        env_.push_back("NO_AT_BRIDGE=1");
    }

    static bool can_connect(const fs::path& socket_path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    bool start_bus() {
        const fs::path program = "/usr/bin/dbus-daemon";
        if (!fs::exists(program)) {
            problem_ = "dbus-daemon is missing (package dbus)";
            return false;
        }
        const fs::path socket_path = root() / "bus";
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{program.string(), "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + socket_path.string()},
            env_, root() / "dbus.out", false);
        if (!bus_->started() ||
            !eventually([&] { return !bus_->running() || can_connect(socket_path); }, 10s) ||
            !bus_->running()) {
            problem_ = "the session bus did not start: " + bus_->error() + bus_->output();
            return false;
        }
        bus_address_ = "unix:path=" + socket_path.string();
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        return true;
    }

    void start_window_manager() {
        const fs::path program = "/usr/bin/openbox";
        if (!fs::exists(program)) {
            problem_ = "openbox is missing (package openbox)";
            return;
        }
        if (window_manager_running()) {
            problem_ = "another window manager already runs on this display";
            return;
        }
        window_manager_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{program.string(), "--sm-disable"}, env_,
            root() / "openbox.out", false);
        if (!window_manager_->started() ||
            !eventually([&] { return !window_manager_->running() || window_manager_running(); },
                        15s) ||
            !window_manager_->running()) {
            problem_ = "openbox did not take the display: " + window_manager_->error() +
                       window_manager_->output();
        }
    }

    testing::TempDir dir_;
    e2e::PageServer dev_;
    std::vector<std::string> env_;
    std::string bus_address_;
    std::shared_ptr<void> display_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> window_manager_;
    std::string problem_;
    int seq_ = 0;
};

}  // namespace tolvarin::e2e_desktop
