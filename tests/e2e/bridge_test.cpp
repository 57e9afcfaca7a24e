// The IPC bridge of the GTK shell in this process: a real WebKitGTK page served by a loopback
// development server calls commands of a test invoke handler through the injected script shim,
// receives events and channel messages, and loses its channels when it goes away.
#include "shell/gtk/gtk_app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "e2e/page_server.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::shell::gtk {
namespace {

// Rounds of the stream command: each sends one JSON and one byte message, so the page waits for
// 300 in all. The number also replaces COUNT in the page.
constexpr int kChannelMessages = 150;

// The page runs every case in order and reports what it saw with the "report" command.
constexpr const char* kBridgePage = R"html(<!doctype html><html><body>
<script type="text/plain" id="foreign">
const who = location.protocol === 'about:' ? 'sandboxed' : 'frame';
const tell = (name, outcome) => parent.postMessage({ name, outcome }, '*');
fetch('tolvarin-ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: '{}' }).then(r => 'answered ' + r.status, () => 'refused').then(o => tell(who, o));
if (who === 'frame') tell('frame_shim', window.__TOLVARIN__ ? 'shim present' : 'no shim');
</script>
<script>
const T = window.__TOLVARIN__;
async function settle(p) { try { return { ok: true, value: await p }; } catch (e) {
  return { ok: false, value: e instanceof Error ? 'Error: ' + e.message : e }; } }
async function main() {
  const r = {};
  r.echo = await settle(T.invoke('echo', { a: 1, text: 'caf\u00e9 \u2028 "q"', nested: { list: [1, 2] } }));
  r.unknown = await settle(T.invoke('no_such_command', {}));
  r.reject = await settle(T.invoke('reject', {}));
  r.later = await settle(T.invoke('later', {}));
  r.dropped = await settle(T.invoke('drop', {}));
  r.twice = await settle(T.invoke('twice', {}));
  r.not_object = await settle(fetch('tolvarin-ipc://localhost/echo', { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: '[1,2]' }).then(x => x.status));
  const bytes = new Uint8Array(300001);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
  r.raw = await settle(T.invoke('raw_info', bytes,
    { headers: { TermId: '7', FilePath: '/tmp/a b', FileOffset: '12' } }));
  r.parallel = await settle(Promise.all([...Array(40).keys()].map(i => T.invoke('echo', { i }))));

  const seen = [];
  let finished;
  const all = new Promise(res => { finished = res; });
  const channel = new T.Channel(m => {
    seen.push(m instanceof Uint8Array ? { bytes: m.length, first: m[0], last: m[m.length - 1] } : m);
    if (seen.length === 2 * COUNT) finished();
  });
  r.stream = await settle(T.invoke('stream', { channel, count: COUNT }));
  // Every message queued before the answer is in once a pull after it has resolved.
  await T.__pull();
  r.drained = seen.length;
  await Promise.race([all, new Promise(res => setTimeout(res, 10000))]);
  r.channel = seen;

  const tick = new Promise(res => { const off = T.listen('tick', e => { off(); res(e); }); });
  r.emit = await settle(T.invoke('emit_tick', { n: 5 }));
  r.event = await tick;
  r.page_emit = await settle(T.emit('page-event', { x: 1 }));

  // Frames of other origins: their calls must be refused before any command runs, and they
  // get no shim of their own.
  const outcomes = {};
  const foreign = new Promise(res => addEventListener('message', e => {
    outcomes[e.data.name] = e.data.outcome;
    if (Object.keys(outcomes).length === 3) res(outcomes);
  }));
  const frame = document.createElement('iframe');
  frame.src = 'http://localhost:1430/foreign.html';
  document.body.appendChild(frame);
  const sandboxed = document.createElement('iframe');
  sandboxed.sandbox = 'allow-scripts';
  sandboxed.srcdoc = '<script>' + document.getElementById('foreign').textContent + '<\/script>';
  document.body.appendChild(sandboxed);
  r.foreign = await Promise.race([foreign, new Promise(res => setTimeout(() => res(outcomes), 10000))]);
  await T.invoke('report', { name: 'first', value: r });

  const stale = new T.Channel(() => {});
  await T.invoke('keep_channel', { channel: stale });
  T.invoke('later', {});  // answered after the page has gone: must be dropped quietly
  location.href = '/second.html';
}
// After the load: channel messages then come through the page's standing fetch.
addEventListener('load', () => setTimeout(() => main().catch(
  e => T.invoke('report', { name: 'first', value: { failed: String(e) } })), 0));
</script></body></html>)html";

// Loaded when the first page navigates away. It asks whether the channel left behind by that page
// still sends, and its report is what ends the run.
constexpr const char* kSecondPage = R"html(<!doctype html><html><body><script>
window.__TOLVARIN__.invoke('send_old', {}).then(
  sent => window.__TOLVARIN__.invoke('report', { name: 'second', value: { sent } }));
</script></body></html>)html";

// What the test's commands and listeners saw, shared with the worker threads.
struct Observed {
    // Guards the fields below while the application runs, as page calls, load events and the
    // listener write to them. The test reads them without it once run() has returned.
    std::mutex mutex;
    std::map<std::string, Json> reports;
    std::vector<Json> page_events;
    std::vector<std::string> loads;
    std::optional<Channel> kept;
    // Must be joined before this object is destroyed, since destroying a joinable std::thread ends
    // the process.
    std::vector<std::thread> threads;
};

// Returns whether the command is known, not whether it succeeded or was answered. The page must
// see false as "Command no_such_command not found", and true without any answer, as for drop, as
// "Command drop ended without an answer".
bool handle(GtkApp& app, Observed& seen, Invoke& call) {
    // A raw body leaves this null, and at() on null throws, so only commands called with JSON may
    // read args.
    const Json args =
        std::holds_alternative<Json>(call.payload) ? std::get<Json>(call.payload) : Json();
    const std::string& name = call.command;
    if (name == "echo") {
        call.responder.resolve(OrderedJson::parse(call.json_text));
    } else if (name == "reject") {
        call.responder.reject(OrderedJson{{"code", "not-found"}, {"message", "nothing here"}});
    } else if (name == "later") {
        std::lock_guard lock(seen.mutex);
        // The responder is copied into the thread, which runs on after this function and its
        // reference to the call are gone.
        seen.threads.emplace_back([responder = call.responder] {
            // The point: the answer comes later, from another thread, after the handler returned.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            responder.resolve("from a worker");
        });
    } else if (name == "drop") {
        // Returns without answering: the shell must still answer the page.
    } else if (name == "twice") {
        // The first answer stands: the page must see 1 and neither the second value nor the
        // rejection.
        call.responder.resolve(1);
        call.responder.resolve(2);
        call.responder.reject(3);
    } else if (name == "raw_info") {
        const auto& raw = std::get<RawBody>(call.payload);
        std::uint64_t sum = 0;
        bool pattern = true;
        for (std::size_t i = 0; i < raw.bytes.size(); ++i) {
            sum += static_cast<std::uint8_t>(raw.bytes[i]);
            // Checks each byte against the formula the page filled it with; for i = 40 that is 280
            // & 255 = 24. One wrong byte leaves pattern false for good.
            pattern = pattern && static_cast<std::uint8_t>(raw.bytes[i]) == ((i * 7) & 255);
        }
        // A missing header shows as "?" instead of failing here. The names are asked for as termid
        // and as FilePath, and the page's headers must be found under either spelling.
        call.responder.resolve(
            OrderedJson{{"size", raw.bytes.size()},
                        {"pattern", pattern},
                        {"term", std::string(raw.headers.get("termid").value_or("?"))},
                        {"path", std::string(raw.headers.get("FilePath").value_or("?"))},
                        {"offset", std::string(raw.headers.get("FileOffset").value_or("?"))}});
    } else if (name == "stream") {
        auto channel = call.channel_from(args.at("channel"));
        // The comma expression rejects the call and then returns true, as the command is known
        // even though its channel is not.
        if (!channel) return call.responder.reject("no channel"), true;
        const int count = args.at("count").get<int>();
        std::lock_guard lock(seen.mutex);
        // From a worker thread, JSON and bytes interleaved: the page must see this order.
        seen.threads.emplace_back([channel = *channel, count, responder = call.responder] {
            bool all = true;
            for (int i = 0; i < count; ++i) {
                // send comes first in the expression, so a failed one is remembered without
                // skipping the sends that follow.
                all = channel.send(OrderedJson{{"i", i}}) && all;
                // Grows by 500 bytes a round: i = 3 gives 2500 bytes of value 3, the last one then
                // replaced by 0xEE. With length, first and last byte the page can tell a complete
                // message from a cut one.
                std::vector<std::byte> bytes(static_cast<std::size_t>(1000 + i * 500),
                                             static_cast<std::byte>(i & 255));
                bytes.back() = std::byte{0xEE};
                all = channel.send_bytes(std::move(bytes)) && all;
            }
            // Answered only after the last send: the page counts its messages one pull after this
            // answer and expects all 300.
            responder.resolve(all);
        });
    } else if (name == "emit_tick") {
        std::lock_guard lock(seen.mutex);
        // The page adds its listener before it makes this call, and awaits event and answer
        // separately, so it does not matter which of them arrives first.
        seen.threads.emplace_back(
            [&app, n = args.at("n").get<int>()] { app.emit("tick", OrderedJson{{"n", n}}); });
        call.responder.resolve(nullptr);
    } else if (name == "keep_channel") {
        std::lock_guard lock(seen.mutex);
        seen.kept = call.channel_from(args.at("channel"));
        call.responder.resolve(seen.kept.has_value());
    } else if (name == "send_old") {
        std::lock_guard lock(seen.mutex);
        call.responder.resolve(seen.kept && seen.kept->send(OrderedJson("late")));
    } else if (name == "report") {
        std::lock_guard lock(seen.mutex);
        seen.reports[args.at("name").get<std::string>()] = args.at("value");
        call.responder.resolve(nullptr);
        // The first report must not end the run, because the navigation and the second page's
        // check come after it.
        if (seen.reports.contains("second")) app.exit_now(0);
    } else {
        return false;
    }
    return true;
}

// Builds the application around handle(), runs its loop in this thread until the second page's
// report or the watchdog ends it, and compares what was gathered only afterwards. The page sets
// the order of the cases.
TEST(GtkBridge, CallsEventsAndChannelsReachTheRealPage) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display)
        << "no display: run the GUI tests under xvfb-run (make test does)";
    e2e::PageServer server(1430);
    ASSERT_TRUE(server.ok()) << "cannot listen on 127.0.0.1:1430: " << server.error();
    std::string page = kBridgePage;
    for (std::size_t at; (at = page.find("COUNT")) != std::string::npos;) {
        page.replace(at, 5, std::to_string(kChannelMessages));
    }
    server.add_page("/bridge.html", page);
    server.add_page("/second.html", kSecondPage);
    // Takes the body of the page's first script, so that the served frame and the sandboxed one
    // run the same code. That code tells them apart by its address: about: for the sandboxed one,
    // http: for the other.
    const std::string foreign_script =
        page.substr(page.find("const who"), page.find("</script>") - page.find("const who"));
    server.add_page("/foreign.html",
                    "<!doctype html><body><script>" + foreign_script + "</script>");

    tolvarin::testing::TempDir
        home;  // the web view's storage and cache go here, not into the real home
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    AppConfig config = default_app_config();
    config.dev_server = DevServer{"http://127.0.0.1:1430/bridge.html", "http://127.0.0.1:1430"};
    Observed seen;
    // handle() needs the application, which exists only after build_app has returned, so the
    // handler captures this pointer by reference. It must be set before run(), when the page
    // starts calling.
    GtkApp* app_ptr = nullptr;
    auto built = build_app(
        config, [&](Invoke& call) { return handle(*app_ptr, seen, call); },
        [&](Window& w, std::string_view url, PageLoadEvent e) {
            std::lock_guard lock(seen.mutex);
            seen.loads.push_back(w.label() +
                                 (e == PageLoadEvent::Started ? " started " : " finished ") +
                                 std::string(url));
        },
        {}, standard_plugins({}));
    ASSERT_TRUE(built) << built.error();
    GtkApp& app = **built;
    app_ptr = &app;
    // Registered before run(), so that the page's single emit cannot come too early.
    app.listen("page-event", [&](const Json& payload) {
        std::lock_guard lock(seen.mutex);
        seen.page_events.push_back(payload);
    });

    std::mutex watchdog_mutex;
    std::condition_variable watchdog_cv;
    bool ended = false;
    // Ends the loop with code 3 when the second page has not reported in time. The wait has a
    // predicate, so a spurious wake-up does not count, and an end signalled before the wait began
    // is seen at once.
    std::thread watchdog([&] {
        std::unique_lock lock(watchdog_mutex);
        if (!watchdog_cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }))
            app.exit_now(3);
    });
    const int code = app.run({});
    {
        std::lock_guard lock(watchdog_mutex);
        ended = true;
    }
    watchdog_cv.notify_all();
    watchdog.join();
    // The threads are joined before the fatal checks that follow: a failed ASSERT returns from the
    // test at once, and destroying a joinable thread would end the process. The tick worker also
    // uses the application, which still exists here.
    for (auto& t : seen.threads) t.join();

    ASSERT_EQ(code, 0) << "the page did not finish within 60 s";
    ASSERT_TRUE(seen.reports.contains("first"));
    const Json& r = seen.reports["first"];
    ASSERT_FALSE(r.contains("failed")) << r.dump();

    // The text has an accented letter, quotes and U+2028, a line separator that older JavaScript
    // did not accept inside string literals, so a slip in escaping or encoding would change it.
    EXPECT_EQ(
        r["echo"],
        (Json{{"ok", true},
              {"value",
               {{"a", 1}, {"text", "caf\u00e9 \u2028 \"q\""}, {"nested", {{"list", {1, 2}}}}}}}));
    // Answers and rejections, exactly once each.
    const std::vector<std::pair<const char*, Json>> answers = {
        {"unknown", {{"ok", false}, {"value", "Command no_such_command not found"}}},
        {"reject",
         {{"ok", false}, {"value", {{"code", "not-found"}, {"message", "nothing here"}}}}},
        {"later", {{"ok", true}, {"value", "from a worker"}}},
        {"dropped", {{"ok", false}, {"value", "Command drop ended without an answer"}}},
        {"twice", {{"ok", true}, {"value", 1}}},
        {"not_object", {{"ok", true}, {"value", 400}}},
        {"stream", {{"ok", true}, {"value", true}}},
        {"emit", {{"ok", true}, {"value", nullptr}}},
        {"page_emit", {{"ok", true}, {"value", nullptr}}},
    };
    for (const auto& [key, expected] : answers) EXPECT_EQ(r[key], expected) << key;
    EXPECT_EQ(r["raw"]["value"], (Json{{"size", 300001},
                                       {"pattern", true},
                                       {"term", "7"},
                                       {"path", "/tmp/a b"},
                                       {"offset", "12"}}));
    ASSERT_EQ(r["parallel"]["value"].size(), 40u);
    // The 40 calls are under way together and Promise.all keeps their order, so an answer given to
    // the wrong call would put another i here.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(r["parallel"]["value"][i], (Json{{"i", i}}));

    // The channel's messages in the order sent, JSON and bytes intact.
    const Json& channel = r["channel"];
    EXPECT_EQ(r["drained"], 2 * kChannelMessages) << "a pull after the answer waits for them all";
    ASSERT_EQ(channel.size(), 2u * kChannelMessages);
    for (int i = 0; i < kChannelMessages; ++i) {
        EXPECT_EQ(channel[2 * i], (Json{{"i", i}})) << i;
        EXPECT_EQ(channel[2 * i + 1],
                  (Json{{"bytes", 1000 + i * 500}, {"first", i & 255}, {"last", 0xEE}}))
            << i;
    }
    EXPECT_EQ(r["event"], (Json{{"event", "tick"}, {"payload", {{"n", 5}}}}));
    // Three messages from two frames: the served one tells its outcome and whether it has the
    // shim, the sandboxed one only its outcome. The page stops waiting after 10 s, so a silent
    // frame shows as a missing key.
    EXPECT_EQ(r["foreign"],
              (Json{{"frame", "refused"}, {"frame_shim", "no shim"}, {"sandboxed", "refused"}}));
    ASSERT_EQ(seen.page_events.size(), 1u);
    EXPECT_EQ(seen.page_events[0], (Json{{"x", 1}}));

    // After the page went away its channel no longer delivers, and says so.
    ASSERT_TRUE(seen.reports.contains("second"));
    EXPECT_EQ(seen.reports["second"], (Json{{"sent", false}}));
    // The page-load handler saw both pages (the second may not have finished when the test ended).
    const std::vector<std::string> loads = {"main started http://127.0.0.1:1430/bridge.html",
                                            "main finished http://127.0.0.1:1430/bridge.html",
                                            "main started http://127.0.0.1:1430/second.html"};
    ASSERT_GE(seen.loads.size(), loads.size());
    EXPECT_EQ(std::vector<std::string>(seen.loads.begin(), seen.loads.begin() + 3), loads);
}

}  // namespace
}  // namespace tolvarin::shell::gtk
