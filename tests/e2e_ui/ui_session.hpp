// One interface test's desktop: a window manager on the test's display, the application with
// private folders, and (for the driven cases) the embedded asset table served on
// 127.0.0.1:1420 with a driver script that only this server adds. The driver answers questions
// about the page (where an element is, what it says, what the terminal shows); every click and
// key is real XTest input at the positions it reports.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asset_table.hpp"
#include "e2e/app_process.hpp"
#include "e2e/page_server.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every step of a case waits at most this long.
inline constexpr auto kStep = 10s;
// The first window of a fresh process (GTK, WebKit's processes, the page) takes longer on a
// busy machine: more than 10 s was seen beside a parallel build.
inline constexpr auto kAppStart = 30s;
// Tens of MiB of terminal output, which xterm parses whole before the line after it shows.
inline constexpr auto kBulkOutput = 60s;
// Typed text that does not show within this time is typed again, at most kAttempts times.
inline constexpr auto kRetypeAfter = 3s;
inline constexpr int kAttempts = 3;
// An application without open work ends this soon after SIGTERM.
inline constexpr auto kQuitWithoutAsking = 3s;

inline constexpr const char* kDriver = R"js(
const report = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
const shown = (e) => e.getClientRects().length > 0 && !e.closest('[hidden]');
const find = (sel) => [...document.querySelectorAll(sel)].find(shown);
// The terminal that keys go to: the focused pane of the visible tab.
const terminal = (part) => find('.terminal-pane.focused ' + part) || find('.terminal-pane ' + part);
const actions = {
  ready: () => document.body.dataset.ready === 'yes',
  rect: (sel) => {
    const e = find(sel);
    if (!e) return null;
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left + Math.min(r.width / 2, 40)), y: Math.round(r.top + r.height / 2) };
  },
  text: (sel) => [...document.querySelectorAll(sel)].filter(shown).map((e) => e.textContent).join('\n'),
  attr: (arg) => { const e = find(arg.sel); return e ? e.getAttribute(arg.name) : null; },
  focus: () => ({ page: document.hasFocus(), active: document.activeElement ? document.activeElement.outerHTML.slice(0, 120) : null }),
  go: (url) => { setTimeout(() => { location.href = url; }, 0); return null; },
  // Columns and rows of the visible terminal, measured from its rows and one character cell.
  terminal_size: () => {
    const rows = terminal('.xterm-rows');
    const screen = terminal('.xterm-screen');
    const measure = terminal('.xterm-char-measure-element');
    if (!rows || !screen || !measure) return null;
    const cell = measure.getBoundingClientRect().width / (measure.textContent.length || 1);
    return { rows: rows.children.length, cols: Math.round(screen.getBoundingClientRect().width / cell) };
  },
  store: (key) => window.__TOLVARIN__.invoke('store_get', { key }),
  has_focus: (sel) => { const e = find(sel); return !!e && document.activeElement === e; },
  value: (sel) => { const e = find(sel); return e ? e.value : null; },
  checked: (sel) => { const e = find(sel); return e ? e.checked : null; },
  // Answers once the page has drawn `n` frames since the question.
  settle: (n) => new Promise((done) => {
    const next = (left) => requestAnimationFrame(() => (left > 1 ? next(left - 1) : done(true)));
    next(n || 2);
  }),
  html: (sel) => { const e = find(sel); return e ? e.outerHTML : null; },
  count: (sel) => [...document.querySelectorAll(sel)].filter(shown).length,
  // Where row `i` of the focused terminal lies: its left and right end and its middle.
  row_box: (i) => {
    const rows = terminal('.xterm-rows');
    const row = rows && rows.children[i];
    if (!row) return null;
    const r = row.getBoundingClientRect();
    const screen = terminal('.xterm-screen').getBoundingClientRect();
    return { x0: Math.round(screen.left + 2), x1: Math.round(screen.right - 2), y: Math.round(r.top + r.height / 2) };
  },
  style: (arg) => { const e = find(arg.sel); return e ? getComputedStyle(e)[arg.prop] : null; },
  texts: (sel) => [...document.querySelectorAll(sel)].filter(shown).map((e) => e.textContent),
  // The box of an element and what of its content it shows (scroll bars where less).
  box: (sel) => {
    const e = find(sel);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { width: r.width, height: r.height, scrollWidth: e.scrollWidth, clientWidth: e.clientWidth,
      scrollHeight: e.scrollHeight, clientHeight: e.clientHeight };
  },
  fullscreen: () => (document.fullscreenElement ? document.fullscreenElement.className : null),
  // What the visible terminal shows, one text per row.
  screen: () => {
    const rows = terminal('.xterm-rows');
    return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()) : [];
  },
};
// Each page of the application (the main page, the activity panel) takes its own commands.
const page = location.pathname.replace(/^\/|\.html$/g, '') || 'index';
const commands = page === 'index' ? '/command' : '/command-' + page;
let last = 0;
async function poll() {
  try {
    const command = await (await fetch(commands, { cache: 'no-store' })).json();
    if (command.seq > last) {
      last = command.seq;
      let out;
      try { out = { ok: true, value: await actions[command.action](command.arg) }; }
      catch (e) { out = { ok: false, value: String(e) }; }
      await report('done', Object.assign({ seq: command.seq }, out));
    }
  } catch (e) { /* the next round asks again */ }
  setTimeout(poll, 30);
}
poll();
)js";

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The embedded files, decompressed, as the development server serves them.
inline void serve_assets(e2e::PageServer& server) {
    for (const auto& asset : assets::table()) {
        std::string body(asset.size, '\0');
        std::size_t size = asset.size;
        auto* out = reinterpret_cast<std::uint8_t*>(body.data());
        if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size, out) !=
            BROTLI_DECODER_RESULT_SUCCESS) {
            ADD_FAILURE() << "asset " << asset.path << " does not decompress";
            continue;
        }
        const std::string path(asset.path);
        if (path.ends_with(".html")) {
            const auto at = body.find("</head>");
            body.insert(at, "<script type=\"module\" src=\"/driver.js\"></script>\n");
        }
        if (path == "index.html") server.add_page("/", body, std::string(asset.mime));
        server.add_page("/" + path, body, std::string(asset.mime));
    }
    server.add_page("/driver.js", kDriver, "text/javascript; charset=utf-8");
    server.add_page("/command", R"({"seq":0})", "application/json");
    server.add_page("/command-island", R"({"seq":0})", "application/json");
}

struct Point {
    int x;
    int y;
};

class UiSession {
  public:
    // `driven`: pages from the development server with the driver; otherwise the shipped page.
    explicit UiSession(bool driven) : driven_(driven) {
        if (!std::getenv("DISPLAY")) {
            problem_ = "no display: run the interface tests under xvfb-run (make test does)";
            return;
        }
        // The last case's clients have just left: the server may be resetting.
        if (!testing::eventually([&] { return (display_ = hold_display()) != nullptr; }, kStep,
                                 50ms)) {
            problem_ = "the display " + std::string(std::getenv("DISPLAY")) + " takes no client";
            return;
        }
        if (driven_) {
            server_ = std::make_unique<e2e::PageServer>(1420);
            if (!server_->ok()) {
                problem_ = "cannot listen on 127.0.0.1:1420: " + server_->error();
                return;
            }
            serve_assets(*server_);
        }
        // The window manager's own settings, but no animation of minimising and restoring: a
        // click while a window is still on its way back would land on nothing.
        const fs::path rc = dir_.path() / "openbox-rc.xml";
        {
            std::string config = read_text("/etc/xdg/openbox/rc.xml");
            const std::string on = "<animateIconify>yes</animateIconify>";
            if (const auto at = config.find(on); at != std::string::npos)
                config.replace(at, on.size(), "<animateIconify>no</animateIconify>");
            std::ofstream(rc) << config;
        }
        // --replace: the last case's window manager can still hold the screen while the X
        // server has not yet seen it go; without it this one would end at once, and the case
        // would run with no window manager at all.
        std::vector<std::string> argv{"openbox", "--sm-disable", "--replace"};
        if (fs::file_size(rc) > 0) argv.insert(argv.end(), {"--config-file", rc.string()});
        const fs::path wm_output = dir_.path() / "openbox.txt";
        wm_ = std::make_unique<testing::ChildProcess>(
            testing::ChildOptions{.argv = std::move(argv), .output = wm_output});
        if (!wm_->started()) {
            problem_ = "openbox does not start (Debian package openbox): " + wm_->error();
        } else if (!testing::eventually([] { return window_manager_running(); }, kStep, 50ms)) {
            problem_ = "openbox did not take the screen: " + read_text(wm_output);
        }
    }
    ~UiSession() {
        stop_app();
        if (wm_) wm_.reset();
    }

    [[nodiscard]] const std::string& problem() const { return problem_; }
    [[nodiscard]] fs::path root() const { return dir_.path() / "app"; }
    [[nodiscard]] fs::path home() const { return root() / "home"; }
    [[nodiscard]] e2e::AppProcess& app() { return *app_; }
    [[nodiscard]] bool has_app() const { return app_ != nullptr; }
    // The development server of a driven session.
    [[nodiscard]] e2e::PageServer& server() { return *server_; }

    // Starts the application (again) with the same folders; true once its window is shown and,
    // when driven, the page says it is ready.
    bool start_app() {
        stop_app();
        app_ = std::make_unique<e2e::AppProcess>(root(), driven_ ? "http://127.0.0.1:1420/" : "");
        const bool shown = testing::eventually(
            [&] { return window_origin(app_->pid()).has_value(); }, kAppStart, 50ms);
        if (!shown) return false;
        return !driven_ || wait_value("ready", nullptr, [](const Json& v) { return v == true; });
    }
    // With sessions still open the application asks before it quits (the close guard); a test
    // that ends there is not waited for: its process is killed when the session lets it go.
    void stop_app() {
        if (app_ && app_->running()) (void)app_->terminate(kQuitWithoutAsking);
        app_.reset();
    }

    // Runs the application once more with `args` in the same folders, as a second launch from
    // a file manager would; its exit code, or nothing when it did not end in time.
    std::optional<int> launch_again(const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") &&
                !entry.starts_with("TOLVARIN_DEV_URL="))
                env.push_back(entry);
        }
        for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                        {"XDG_STATE_HOME", "state"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_RUNTIME_DIR", "runtime"}})
            env.push_back(std::string(name) + "=" + (root() / sub).string());
        std::vector<std::string> argv{TOLVARIN_APP_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ChildProcess later(testing::ChildOptions{
            .argv = std::move(argv), .env = std::move(env), .output = root() / "later.txt"});
        return later.wait_exit(kStep);
    }

    // Asks the driver; the answer's value, or nothing when it did not answer in time or failed.
    std::optional<Json> ask(const std::string& action, const Json& arg = nullptr) {
        return ask_page("/command", action, arg);
    }
    // Asks the driver of the activity panel's page.
    std::optional<Json> ask_island(const std::string& action, const Json& arg = nullptr) {
        return ask_page("/command-island", action, arg);
    }
    std::optional<Json> ask_page(const std::string& commands, const std::string& action,
                                 const Json& arg) {
        const int seq = ++seq_;
        server_->add_page(commands, Json{{"seq", seq}, {"action", action}, {"arg", arg}}.dump(),
                          "application/json");
        std::optional<Json> answer;
        (void)server_->wait_reports(
            [&](const std::vector<std::string>& reports) {
                for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
                    const Json r = Json::parse(*it, nullptr, false);
                    if (r.is_object() && r["name"] == "done" && r["value"]["seq"] == seq) {
                        if (r["value"]["ok"] == true) answer = r["value"]["value"];
                        return true;
                    }
                }
                return false;
            },
            kStep);
        return answer;
    }
    // Asks until `good` holds for the answer, at most one step; the last answer when it held.
    template <class Pred>
    std::optional<Json> wait_value(const std::string& action, const Json& arg, Pred good,
                                   std::chrono::milliseconds limit = kStep) {
        std::optional<Json> last;
        const bool held = testing::eventually(
            [&] {
                last = ask(action, arg);
                return last && good(*last);
            },
            limit, 50ms);
        if (!held) return std::nullopt;
        return last;
    }
    std::string text(const std::string& selector) {
        auto v = ask("text", selector);
        return v && v->is_string() ? v->get<std::string>() : "";
    }
    // What the user reads outside the terminal, for failure messages.
    std::string visible() { return text("#sidebar, #tab-strip, #dialogs, #notices, .term-status"); }
    bool wait_text(const std::string& selector, const std::string& part) {
        return wait_value("text", selector,
                          [&](const Json& v) {
                              return v.is_string() &&
                                     v.get<std::string>().find(part) != std::string::npos;
                          })
            .has_value();
    }
    // A row of the visible terminal that contains `part`, within `limit`.
    bool wait_screen(const std::string& part, std::chrono::milliseconds limit = kStep) {
        return wait_value(
                   "screen", nullptr,
                   [&](const Json& rows) {
                       for (const auto& row : rows)
                           if (row.get<std::string>().find(part) != std::string::npos) return true;
                       return false;
                   },
                   limit)
            .has_value();
    }
    std::string screen() {
        auto rows = ask("screen");
        std::string out;
        if (rows)
            for (const auto& row : *rows) out += row.get<std::string>() + "\n";
        return out;
    }

    // A real click on the first shown element of the activity panel that matches `selector`.
    bool click_island(const std::string& selector) {
        std::optional<Json> at;
        const bool shown = testing::eventually(
            [&] {
                at = ask_island("rect", selector);
                return at && at->is_object();
            },
            kStep, 50ms);
        if (!shown || !app_) return false;
        const auto origin = titled_window_origin(kIslandTitle);
        return origin &&
               click_at({origin->x + (*at)["x"].get<int>(), origin->y + (*at)["y"].get<int>()});
    }
    // The title of the activity panel's window.
    static constexpr const char* kIslandTitle = "Tolvarin activity";

    // A real click on the first shown element that matches `selector`.
    bool click(const std::string& selector) {
        auto at = wait_value("rect", selector, [](const Json& v) { return v.is_object(); });
        if (!at) return false;
        const auto origin = current_origin();
        return origin &&
               click_at({origin->x + (*at)["x"].get<int>(), origin->y + (*at)["y"].get<int>()});
    }
    // A real drag with the left button from the first shown `from` to the first shown `to`.
    bool drag(const std::string& from, const std::string& to) {
        auto a = wait_value("rect", from, [](const Json& v) { return v.is_object(); });
        auto b = wait_value("rect", to, [](const Json& v) { return v.is_object(); });
        const auto origin = current_origin();
        if (!a || !b || !origin) return false;
        return drag_to({origin->x + (*a)["x"].get<int>(), origin->y + (*a)["y"].get<int>()},
                       {origin->x + (*b)["x"].get<int>(), origin->y + (*b)["y"].get<int>()});
    }
    // Clicks `button` `count` times on the first shown element that matches `selector`.
    bool click_button(const std::string& selector, int button, int count = 1) {
        auto at = wait_value("rect", selector, [](const Json& v) { return v.is_object(); });
        const auto origin = current_origin();
        return at && origin &&
               click_button_at(
                   {origin->x + (*at)["x"].get<int>(), origin->y + (*at)["y"].get<int>()}, button,
                   count);
    }
    // Selects rows `first` to `last` of the focused terminal with the mouse, as a hand does.
    bool select_rows(int first, int last) {
        auto a = ask("row_box", first);
        auto b = ask("row_box", last);
        const auto origin = current_origin();
        if (!a || !b || !a->is_object() || !b->is_object() || !origin) return false;
        return drag_to({origin->x + (*a)["x0"].get<int>(), origin->y + (*a)["y"].get<int>()},
                       {origin->x + (*b)["x1"].get<int>(), origin->y + (*b)["y"].get<int>()});
    }
    // Clicks into a field, replaces what it holds with `text` and waits until it shows it.
    // A trailing "\n" is typed after the check, so that it may submit the form. On a busy
    // machine a key stroke can go missing; a field that does not show the text is typed again.
    bool fill(const std::string& selector, std::string text) {
        const bool submit = !text.empty() && text.back() == '\n';
        if (submit) text.pop_back();
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            // What the field holds is removed key by key from its end (Control-End: the end of
            // the whole text, also in a field of several lines): plain keys, as a user types
            // them, whatever the field's kind.
            // The field may not show yet: the click or key that opens it can still be on its way.
            auto held = wait_value("value", selector, [](const Json& v) { return v.is_string(); });
            if (!held || !held->is_string() || !click_to_focus(selector) ||
                !press_key("End", true, false))
                return false;
            for (std::size_t i = 0; i < held->get<std::string>().size(); ++i) {
                if (!press_key("BackSpace", false, false)) return false;
            }
            if (!type_text(text)) return false;
            if (wait_typed(selector, text)) return !submit || type_text("\n");
        }
        return false;
    }
    // Waits until the field shows `text`. A long text (a private key) takes a while to arrive
    // on a busy machine: the wait goes on while the field keeps changing, and gives up once it
    // stayed the same for kRetypeAfter (a key went missing), or after a step and 100 ms a
    // character in all.
    bool wait_typed(const std::string& selector, const std::string& text) {
        std::optional<Json> last;
        auto changed = std::chrono::steady_clock::now();
        bool typed = false;
        // Ends early once the field shows the text or has stopped changing.
        (void)testing::eventually(
            [&] {
                const auto v = ask("value", selector);
                if (v && *v == text) return typed = true;
                const auto now = std::chrono::steady_clock::now();
                if (v != last) {
                    last = v;
                    changed = now;
                }
                return now - changed >= kRetypeAfter;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kStep + text.size() * 100ms),
            50ms);
        return typed;
    }
    // Types a command line into the shell of the visible terminal and runs it, once the line
    // shows whole on the screen; a line that does not is erased (Control-U) and typed again.
    bool run_in_terminal(const std::string& line) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (!type_text(line)) return false;
            const bool shown = wait_value(
                                   "screen", nullptr,
                                   [&](const Json& rows) {
                                       std::string joined;
                                       for (const auto& row : rows)
                                           joined += row.get<std::string>();
                                       return joined.find(line) != std::string::npos;
                                   },
                                   kRetypeAfter)
                                   .has_value();
            if (shown) return type_text("\n");
            if (!press_key("u", true, false)) return false;
        }
        return false;
    }
    // Clicks a button that closes what holds it (a dialog's answer) until `selector` no longer
    // shows. A click can be lost on its way to the page, as a key can: it is given again, and
    // the log of the case says so.
    bool click_until_gone(const std::string& selector) {
        const auto gone = [&](std::chrono::milliseconds limit) {
            return wait_value(
                       "count", selector, [](const Json& v) { return v == 0; }, limit)
                .has_value();
        };
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (attempt > 0) std::fprintf(stderr, "click on %s given again\n", selector.c_str());
            // A button that went away while its rectangle was asked for was answered late.
            if (!click(selector)) return gone(0ms);
            if (gone(kRetypeAfter)) return true;
        }
        return false;
    }
    // Clicks `selector` until the page has given it the focus (a click can be spent closing a
    // menu that keys left open), so that keys typed next land there.
    bool click_to_focus(const std::string& selector) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (!click(selector)) return false;
            if (wait_focus(selector)) return true;
        }
        return false;
    }
    // Waits until the page has given `selector` the focus.
    bool wait_focus(const std::string& selector) {
        return wait_value(
                   "has_focus", selector, [](const Json& v) { return v == true; }, kRetypeAfter)
            .has_value();
    }
    // A click inside the window where the page shows nothing that reacts.
    bool click_window(Point at) {
        const auto origin = current_origin();
        return origin && click_at({origin->x + at.x, origin->y + at.y});
    }
    // Asked at every click: the window manager may still move the window after it first shows.
    std::optional<ScreenPoint> current_origin() {
        return app_ ? window_origin(app_->pid()) : std::nullopt;
    }

    // Saves what the screen shows beside the test's log (ImageMagick's import when present).
    void screenshot(const std::string& name) {
        const fs::path file = fs::path(TOLVARIN_BINARY_DIR) / "tests" / ("e2e_ui_" + name + ".png");
        const std::string command = "command -v import >/dev/null && import -window root '" +
                                    file.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) == 0)
            std::fprintf(stderr, "screenshot: %s\n", file.c_str());
    }

    // Saves the application's window alone (ImageMagick's import), as the documentation shows it.
    bool window_shot(const fs::path& file) {
        const auto id = app_ ? window_id(app_->pid()) : std::nullopt;
        if (!id) return false;
        const std::string command =
            "import -window " + std::to_string(*id) + " '" + file.string() + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

  private:
    bool driven_;
    std::string problem_;
    // Held first and let go last: no reset of the server while the case runs.
    std::shared_ptr<void> display_;
    testing::TempDir dir_;
    std::unique_ptr<e2e::PageServer> server_;
    std::unique_ptr<testing::ChildProcess> wm_;
    std::unique_ptr<e2e::AppProcess> app_;
    int seq_ = 0;
};

}  // namespace tolvarin::e2e_ui
