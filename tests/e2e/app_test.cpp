// The real executable under the test's display: its main window, the development-server switch,
// a call of `log` through the real bridge that lands in the log file, the content security
// policy, the suppressed keys, and a call from another origin that is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/app_process.hpp"
#include "e2e/page_server.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "term/core/ready_marker.hpp"

namespace tolvarin::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
    return testing::read_file(file);
}

// Runs the command through the shell, so redirections work, and returns its standard output only.
// The exit status is dropped and a failed popen gives an empty string, so callers judge by the
// text alone.
std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

constexpr const char* kNoDisplay = "no display: run the GUI tests under xvfb-run (make test does)";

bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// Two random numbers written one after the other. The result holds digits only, so it can go
// unescaped into the page's script and into the regular expression that later searches the log for
// it.
std::string nonce() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

// The page at the development server's root runs every check and reports each to /report.
std::string main_page(const std::string& mark, int remote_port) {
    // MARK and REMOTE are filled in below; the page itself replaces WHO with 'worker', which gives
    // the report foreign_worker and the log text FOREIGN-worker. FOREIGN_CALL is a const that
    // main() reads, so main() must be started after its definition. remote_script comes from a
    // load event and foreign_worker from the worker, so these two can arrive in either order.
    std::string page =
        R"html(<!doctype html><html><head><title>dev page</title></head><body><script>
const T = window.__TOLVARIN__;
const report = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
async function settle(p) { try { return { ok: true, value: await p }; } catch (e) {
  return { ok: false, value: e instanceof Error ? 'Error' : e }; } }
async function main() {
  await report('log', await settle(T.invoke('log', { level: 'Info', content: 'MARK' })));
  await report('bad_level', await settle(T.invoke('log', { level: 'info', content: 'x' })));
  await report('raw_body', await settle(T.invoke('log', new Uint8Array([1, 2, 3]), { headers: { TermId: '1' } })));
  let evalBlocked = false;
  try { eval('1'); } catch (e) { evalBlocked = true; }
  await report('eval_blocked', evalBlocked);
  const keys = [['F5', {}], ['r', { ctrlKey: true }], ['R', { ctrlKey: true, shiftKey: true }],
                ['F12', {}], ['a', {}], ['r', {}], ['c', { ctrlKey: true }]];
  await report('keys', keys.map(([key, mods]) => {
    const e = new KeyboardEvent('keydown', Object.assign({ key, cancelable: true, bubbles: true }, mods));
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }));
  const menu = new MouseEvent('contextmenu', { cancelable: true, bubbles: true });
  document.body.dispatchEvent(menu);
  await report('context_menu_prevented', menu.defaultPrevented);
  await report('size', [window.innerWidth, window.innerHeight]);
  const script = document.createElement('script');
  script.src = 'http://127.0.0.1:REMOTE/remote.js';
  script.onload = () => report('remote_script', 'loaded');
  script.onerror = () => report('remote_script', 'blocked');
  document.body.appendChild(script);
  // A worker made from a data: URL has an opaque origin ("null"): its call must be refused.
  new Worker('data:text/javascript,' + encodeURIComponent(FOREIGN_CALL.replace(/WHO/g, 'worker')));
}
const FOREIGN_CALL = `fetch('tolvarin-ipc://localhost/log', { method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ level: 'Info', content: 'FOREIGN-WHO' }) })
  .then(r => 'answered ' + r.status, e => 'refused')
  .then(outcome => fetch('http://127.0.0.1:1420/report', { method: 'POST', mode: 'no-cors',
    body: JSON.stringify({ name: 'foreign_WHO', value: outcome }) }));`;
main().catch(e => report('failed', String(e)));
</script></body></html>)html";
    // Each pass searches the page from its start, so the loop ends only if the new text does not
    // contain the searched one. A mark such as e2e-bridge-123 has no MARK in it, and a port number
    // has no REMOTE.
    auto replace_all = [&](const std::string& from, const std::string& to) {
        for (std::size_t at; (at = page.find(from)) != std::string::npos;)
            page.replace(at, from.size(), to);
    };
    replace_all("MARK", mark);
    replace_all("REMOTE", std::to_string(remote_port));
    return page;
}

// Turns the bodies posted to /report into one object, so the name "size" with the value [900,600]
// becomes the entry size. A second report of the same name replaces the first, and one without a
// value is kept as null.
Json reports_by_name(const PageServer& server) {
    Json all = Json::object();
    for (const auto& text : server.reports()) {
        // With exceptions switched off, text that is not JSON parses to a discarded value;
        // is_object() is false for it, so it is passed over.
        Json r = Json::parse(text, nullptr, false);
        if (r.is_object() && r.contains("name"))
            all[r["name"].get<std::string>()] = r.value("value", Json());
    }
    return all;
}

struct WindowInfo {
    std::string id;
    int width = 0, height = 0;
    std::string hints;
};

// The X window titled `title` that belongs to process `pid` (other tests may show windows of
// the same title on the same display), found with xwininfo and read with xprop.
std::optional<WindowInfo> find_window(const std::string& title, pid_t pid) {
    const std::string tree = run_capture("xwininfo -root -tree 2>/dev/null");
    // Takes id, width and height from a tree line such as 0x1e00003 "Tolvarin": ("app" "App")
    // 900x600+0+0, which gives 0x1e00003, 900 and 600. The title is put into the expression as it
    // is, so it must hold no character with a special meaning there.
    const std::regex line("(0x[0-9a-f]+) \"" + title + "\": \\([^)]*\\)\\s+(\\d+)x(\\d+)");
    for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
        const auto& m = *it;
        const std::string id = m[1];
        const std::string owner = run_capture("xprop -id " + id + " _NET_WM_PID 2>/dev/null");
        // The "= " before the number and the line end after it make it match as a whole: process
        // 12 is found neither in "= 123" nor in "= 312".
        if (owner.find("= " + std::to_string(pid) + "\n") == std::string::npos) continue;
        WindowInfo info{id, std::stoi(m[2]), std::stoi(m[3]), {}};
        info.hints = run_capture("xprop -id " + id + " WM_NORMAL_HINTS 2>/dev/null");
        return info;
    }
    return std::nullopt;
}

// The page does the checks and posts each result; the test waits for the full set, then compares
// it with the log file, the second server's hits and the window the X server shows. The
// application is ended last, since the window state file is read after its exit.
TEST(RealExecutable, LogsThroughTheBridgeAndRefusesAnotherOrigin) {
    ASSERT_TRUE(has_display()) << kNoDisplay;
    ASSERT_FALSE(run_capture("command -v xwininfo xprop").empty())
        << "xwininfo and xprop (package x11-utils) are needed to read the window";
    // The port is fixed: the application takes a development address only on port 1420 or 1430,
    // and the page's foreign call posts its outcome to 1420.
    PageServer dev(1420);
    ASSERT_TRUE(dev.ok()) << "cannot listen on 127.0.0.1:1420: " << dev.error();
    PageServer remote(0);
    ASSERT_TRUE(remote.ok()) << remote.error();
    remote.add_page("/remote.js",
                    "fetch('http://127.0.0.1:1420/report', { method: 'POST', mode: "
                    "'no-cors', body: JSON.stringify({ name: 'remote_ran' }) });",
                    "text/javascript");
    const std::string mark = "e2e-bridge-" + nonce();
    dev.add_page("/", main_page(mark, remote.port()));

    // Declared before the application so that it is destroyed after it: the folders must outlast
    // the process that writes into them.
    testing::TempDir dir;
    AppProcess app(dir.path(), "http://127.0.0.1:1420/");

    const std::vector<std::string> expected = {
        "log",  "bad_level",     "raw_body",      "eval_blocked", "keys", "context_menu_prevented",
        "size", "remote_script", "foreign_worker"};
    bool all = false;
    (void)testing::eventually(
        [&] {
            const Json seen = reports_by_name(dev);
            all = std::ranges::all_of(expected,
                                      [&](const std::string& name) { return seen.contains(name); });
            return all || !app.running();
        },
        40s, 100ms);
    const Json r = reports_by_name(dev);
    // The reads of r below rely on this check: r is const, and operator[] on a const JSON object
    // needs the key to exist.
    ASSERT_TRUE(all) << "the page reported only " << r.dump() << "\napplication output:\n"
                     << app.output();
    ASSERT_FALSE(r.contains("failed")) << r.dump();

    // The call went through the real dispatcher into the log file.
    EXPECT_EQ(r["log"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(app.wait_log(mark, 10s)) << read_text(app.log_file());
    const std::string log = read_text(app.log_file());
    // [^\n]* cannot cross a line end, so level, module and mark must stand in one record, in this
    // order.
    const std::regex record("INFO[^\\n]*tolvarin_desktop_lib::util::log[^\\n]*" + mark);
    EXPECT_TRUE(std::regex_search(log, record)) << log;
    EXPECT_FALSE(r["bad_level"]["ok"].get<bool>());
    EXPECT_TRUE(r["bad_level"]["value"].is_string());
    EXPECT_FALSE(r["raw_body"]["ok"].get<bool>());

    // Another origin is refused before any command runs.
    EXPECT_EQ(r["foreign_worker"], "refused");
    EXPECT_EQ(log.find("FOREIGN-"), std::string::npos) << log;
    EXPECT_NE(log.find("refused the call \"log\" from origin \"null\""), std::string::npos) << log;

    // The content security policy: no eval, no script from a host it does not name.
    EXPECT_EQ(r["eval_blocked"], true);
    EXPECT_EQ(r["remote_script"], "blocked");
    EXPECT_FALSE(r.contains("remote_ran"));
    // No hit means that the script was held back before a request left, not merely kept from
    // running after the download.
    EXPECT_EQ(remote.hits("/remote.js"), 0);

    // F5, Ctrl+R and Ctrl+Shift+R and the context menu are held back; other keys are not.
    EXPECT_EQ(r["keys"], (Json{true, true, true, false, false, false, false}));
    EXPECT_EQ(r["context_menu_prevented"], true);

    // The main window: title, size and minimum size as the X server sees them.
    EXPECT_EQ(r["size"], (Json{900, 600}));
    const auto window = find_window("Tolvarin", app.pid());
    ASSERT_TRUE(window) << run_capture("xwininfo -root -tree");
    EXPECT_EQ(window->width, 900);
    EXPECT_EQ(window->height, 600);
    EXPECT_NE(window->hints.find("minimum size: 520 by 504"), std::string::npos) << window->hints;

    // SIGTERM passes the exit path: the window states are saved on the way out.
    EXPECT_EQ(app.terminate(15s), 0) << app.output();
    const Json states = Json::parse(
        read_text(dir.path() / "config" / "com.tolvarin-desktop.app" / ".window-state.json"),
        nullptr, false);
    EXPECT_EQ(states["main"]["width"], 900) << states.dump();
    EXPECT_EQ(states["main"]["height"], 600) << states.dump();
}

TEST(RealExecutable, IgnoresADevUrlOutsideTheLoopbackPorts) {
    ASSERT_TRUE(has_display()) << kNoDisplay;
    // A server does listen at the refused address, so a load that went there would be counted as a
    // hit instead of failing unnoticed.
    PageServer other(1421);
    ASSERT_TRUE(other.ok()) << "cannot listen on 127.0.0.1:1421: " << other.error();
    other.add_page("/", "<!doctype html><title>should not load</title>");
    testing::TempDir dir;
    AppProcess app(dir.path(), "http://127.0.0.1:1421/");
    EXPECT_TRUE(app.wait_log(
        "ignoring TOLVARIN_DEV_URL=\"http://127.0.0.1:1421/\": the port must be 1420 or 1430", 20s))
        << read_text(app.log_file()) << app.output();
    // Give the window time to load whatever it chose; it must be the embedded page. Silence
    // towards the other server is the point, so this waits out a load that must not come.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(app.running()) << app.output();
    EXPECT_EQ(other.hits("/"), 0);
    EXPECT_EQ(app.terminate(15s), 0) << app.output();
}

// A page that opens an SSH terminal, types one command into it and leaves the shell.
std::string terminal_page(const std::string& addr, const std::string& user,
                          const std::string& key) {
    // ssh_start resolves only after the shell has left, so the page does not await it at first but
    // watches for the first channel message. Each byte message is acknowledged with its length.
    // The typed command's echo differs from its result: the terminal shows E2E$((20+3)), and E2E23
    // can come only from a shell that worked the sum out. The first message is reported as
    // character codes, which the test compares number by number.
    std::string page =
        R"html(<!doctype html><html><head><title>terminal page</title></head><body><script>
const T = window.__TOLVARIN__;
const report = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
async function settle(p) { try { return { ok: true, value: await p }; } catch (e) {
  return { ok: false, value: e instanceof Error ? String(e) : e }; } }
const until = (cond, ms) => new Promise(res => { const end = Date.now() + ms;
  const tick = () => cond() || Date.now() > end ? res(cond()) : setTimeout(tick, 20); tick(); });
async function main() {
  const decoder = new TextDecoder();
  const messages = [];
  let out = '';
  const channel = new T.Channel(m => {
    const text = m instanceof Uint8Array ? decoder.decode(m) : JSON.stringify(m);
    messages.push(text);
    out += text;
    if (m instanceof Uint8Array) T.invoke('ssh_ack', { id: 'e2e', ack: m.length }).catch(() => {});
  });
  const started = settle(T.invoke('ssh_start', { id: 'e2e', addr: 'ADDR', user: 'USER',
    keypath: 'KEY', rows: 24, cols: 80, ch: channel }));
  await until(() => messages.length > 0, 20000);
  await report('first', messages.length ? Array.from(messages[0], c => c.charCodeAt(0)) : null);
  await report('input', await settle(T.invoke('ssh_input',
    new TextEncoder().encode('echo E2E$((20+3))\n'), { headers: { TermId: 'e2e' } })));
  await report('echo', await until(() => out.includes('E2E23'), 20000));
  await settle(T.invoke('ssh_input', new TextEncoder().encode('exit\n'), { headers: { TermId: 'e2e' } }));
  await report('resolved', await started);
}
main().catch(e => report('failed', String(e)));
</script></body></html>)html";
    auto replace_all = [&](const std::string& from, const std::string& to) {
        for (std::size_t at; (at = page.find(from)) != std::string::npos;)
            page.replace(at, from.size(), to);
    };
    // The values land inside single-quoted script strings, so they must hold no quote or
    // backslash, and none may contain a placeholder that is still searched for.
    replace_all("ADDR", addr);
    replace_all("USER", user);
    replace_all("KEY", key);
    return page;
}

TEST(RealExecutable, RunsAnSshTerminalFromThePage) {
    ASSERT_TRUE(has_display()) << kNoDisplay;
    testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    PageServer dev(1420);
    ASSERT_TRUE(dev.ok()) << "cannot listen on 127.0.0.1:1420: " << dev.error();
    dev.add_page("/", terminal_page("127.0.0.1:" + std::to_string(sshd.port()), sshd.user(),
                                    sshd.key_path().string()));
    testing::TempDir dir;
    // Done before the start, in the folder the application gets as its HOME, so that the server's
    // host key is already known when the page connects.
    sshd.trust_in(dir.path() / "home" / ".ssh" / "known_hosts");
    AppProcess app(dir.path(), "http://127.0.0.1:1420/");
    (void)testing::eventually(
        [&] { return reports_by_name(dev).contains("resolved") || !app.running(); }, 60s, 100ms);
    const Json r = reports_by_name(dev);
    // The page reports "resolved" last, so its presence means that the other entries read below
    // are there too.
    ASSERT_TRUE(r.contains("resolved")) << r.dump() << "\n" << app.output();
    // The ready marker comes first, the typed command is echoed, and the call resolves with
    // null once the shell has left.
    Json marker = Json::array();
    // unsigned char gives numbers from 0 to 255, like the codes the page sends; a plain char may
    // be negative for bytes above 127.
    for (unsigned char c : term::ready_marker("e2e")) marker.push_back(c);
    EXPECT_EQ(r["first"], marker);
    EXPECT_EQ(r["input"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["echo"], true);
    EXPECT_EQ(r["resolved"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(app.terminate(15s), 0) << app.output();
}

}  // namespace
}  // namespace tolvarin::e2e
