// The dynamic-island panel window of the real executable under a window manager, read back
// from the X server: built by the main page, frameless, placed near the top of the work area,
// clipped to the pill or the card that the island page asks for, pinned where the user drags
// it, and its page's faults in the log.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_desktop/desktop_session.hpp"

namespace tolvarin::e2e_desktop {
namespace {

constexpr const char* kIslandPage =
    R"html(<!doctype html><html><head><title>island page</title></head>
<body style="margin:0;background:#224"><script>
const T = window.__TOLVARIN__;
const report = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
T.listen('tolvarin-dynamic-island-windows-frame-ready', (e) => report('island-event', e.payload));
const actions = {
  emit: (arg) => T.emit(arg.event, arg.payload).then(() => null),
  invoke: (arg) => T.invoke(arg.command, arg.args),
  fail: () => { setTimeout(() => { throw new Error('island boom'); }, 0); return null; },
  image: () => { const i = document.createElement('img'); i.src = '/missing-island.png'; document.body.appendChild(i); return null; },
  reject: () => { Promise.reject(new Error('island rejected')); return null; },
};
async function settle(run) {
  try { return { ok: true, value: await run() }; }
  catch (e) { return { ok: false, value: e instanceof Error ? String(e) : e }; }
}
let last = 0;
async function poll() {
  try {
    const command = await (await fetch('/island-command')).json();
    if (command.seq > last) {
      last = command.seq;
      const out = await settle(() => actions[command.action](command.arg));
      await report('island-done', Object.assign({ seq: command.seq }, out));
    }
  } catch (e) { /* the next round tries again */ }
  setTimeout(poll, 50);
}
report('island-ready', location.href).then(poll);
</script></body></html>)html";

const Json kIslandOptions = {{"url", "island.html"}, {"title", "island"},    {"width", 480},
                             {"height", 400},        {"decorations", false}, {"transparent", true},
                             {"alwaysOnTop", true},  {"skipTaskbar", true},  {"visible", true}};

XRect bounds(const std::vector<XRect>& rects) {
    if (rects.empty()) return {};
    int x0 = rects[0].x, y0 = rects[0].y, x1 = x0, y1 = y0;
    for (const auto& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The log's asynchronous writer may put a line in the file after the answer of the call that
// logged it: waits (bounded) for `needle` to appear, then counts it.
std::size_t logged_count(const DesktopSession& session, const std::string& needle) {
    (void)eventually([&] { return count_of(session.log(), needle) > 0; }, 10s);
    return count_of(session.log(), needle);
}

// Runs xdotool with `args`; false when it is missing or fails.
::testing::AssertionResult xdotool(const std::string& args) {
    if (!std::filesystem::exists("/usr/bin/xdotool")) {
        return ::testing::AssertionFailure() << "xdotool is missing (package xdotool)";
    }
    const int status = std::system(("/usr/bin/xdotool " + args).c_str());
    if (status != 0) return ::testing::AssertionFailure() << "xdotool " << args << ": " << status;
    return ::testing::AssertionSuccess();
}

struct Running {
    std::unique_ptr<ChildProcess> process;
    XWindowId main = 0;
};

::testing::AssertionResult start(DesktopSession& session, Running& app) {
    session.serve("/island.html", kIslandPage);
    app.process = session.launch({});
    if (!app.process->started()) return ::testing::AssertionFailure() << app.process->error();
    if (!session.wait_ready(60s))
        return ::testing::AssertionFailure() << "no page" << session.diagnostics(*app.process);
    std::optional<XWindowId> window;
    if (!eventually([&] { return (window = managed_window_of(app.process->pid())).has_value(); },
                    15s)) {
        return ::testing::AssertionFailure()
               << "the main window is not managed" << session.diagnostics(*app.process);
    }
    app.main = *window;
    return ::testing::AssertionSuccess();
}

std::optional<XWindowId> island_window(const Running& app) {
    for (XWindowId w : managed_windows_of(app.process->pid())) {
        if (w != app.main && window_title(w) == "island") return w;
    }
    return std::nullopt;
}

// The island page's frame-ready events for `request_id`.
std::vector<Json> frame_ready(const DesktopSession& session, const std::string& request_id) {
    std::vector<Json> out;
    for (const Json& e : session.reports_named("island-event")) {
        if (e.value("requestId", "") == request_id) out.push_back(e);
    }
    return out;
}

TEST(DynamicIsland, BuiltShapedAndPinnedWhereTheUserDropsIt) {
    DesktopSession session({.window_manager = true});
    ASSERT_EQ(session.problem(), "");
    Running app;
    ASSERT_TRUE(start(session, app));
    const auto diag = [&] { return session.diagnostics(*app.process); };

    const auto built =
        session.invoke("ensure_windows_dynamic_island", {{"options", kIslandOptions}});
    ASSERT_TRUE(built) << diag();
    ASSERT_EQ((*built)["ok"], true) << built->dump() << diag();
    EXPECT_EQ((*built)["value"], nullptr);
    std::optional<XWindowId> found;
    ASSERT_TRUE(eventually([&] { return (found = island_window(app)).has_value(); }, 15s))
        << diag();
    const XWindowId island = *found;

    // 480 x 400, centred on the work area (the whole 1280 x 1024 screen) 8 pixels below its
    // top, without a frame, shaped to the pill.
    EXPECT_TRUE(eventually([&] { return root_geometry(island) == XRect{400, 8, 480, 400}; }, 10s))
        << root_geometry(island).value_or(XRect{}).x << ","
        << root_geometry(island).value_or(XRect{}).y;
    EXPECT_EQ(frame_extents(island), (std::vector<unsigned long>{0, 0, 0, 0}));
    EXPECT_TRUE(eventually(
        [&] {
            return bounds(bounding_shape(island).value_or(std::vector<XRect>{})) ==
                   XRect{180, 0, 120, 40};
        },
        10s));
    EXPECT_GT(bounding_shape(island)->size(), 1u);  // rounded: more than one rectangle
    EXPECT_EQ(logged_count(session, "custom_browser_args=true custom_data_directory=false"), 1u);

    ASSERT_TRUE(session.wait_reports_named("island-ready", 1, 30s)) << diag();
    const auto island_call = [&](const std::string& action, const Json& arg) {
        return session.call_page_at("/island-command", "island-done", action, arg);
    };

    // The card.
    ASSERT_TRUE(island_call(
        "emit",
        {{"event", "tolvarin-dynamic-island-resize"},
         {"payload", {{"expanded", true}, {"height", 200}, {"width", 360}, {"requestId", "r1"}}}}));
    ASSERT_TRUE(eventually([&] { return !frame_ready(session, "r1").empty(); }, 10s)) << diag();
    EXPECT_EQ(frame_ready(session, "r1").front(), (Json{{"requestId", "r1"}, {"error", nullptr}}));
    EXPECT_TRUE(eventually(
        [&] {
            return bounds(bounding_shape(island).value_or(std::vector<XRect>{})) ==
                   XRect{60, 0, 360, 200};
        },
        10s));
    // A reset collapses it again.
    ASSERT_TRUE(island_call("emit", {{"event", "tolvarin-dynamic-island-windows-init"},
                                     {"payload", {{"reset", true}, {"requestId", "r2"}}}}));
    ASSERT_TRUE(eventually([&] { return !frame_ready(session, "r2").empty(); }, 10s)) << diag();
    EXPECT_TRUE(eventually(
        [&] {
            return bounds(bounding_shape(island).value_or(std::vector<XRect>{})) ==
                   XRect{180, 0, 120, 40};
        },
        10s));
    EXPECT_EQ(frame_ready(session, "r1").size(), 1u);

    // A second request from the main window, and one from the island page.
    const auto again =
        session.invoke("ensure_windows_dynamic_island", {{"options", kIslandOptions}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["value"], nullptr) << again->dump();
    EXPECT_EQ(logged_count(session, "[dynamic-island] native window already exists"), 1u);
    const auto refused = island_call("invoke", {{"command", "ensure_windows_dynamic_island"},
                                                {"args", {{"options", kIslandOptions}}}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["value"], "only the main window may create the Windows island");

    // The user drags the island; moving the main window leaves it there, and a resize keeps its
    // top centre (940, 300).
    ASSERT_TRUE(xdotool("windowmove " + std::to_string(island) + " 700 300"));
    ASSERT_TRUE(eventually([&] { return root_geometry(island) == XRect{700, 300, 480, 400}; }, 10s))
        << diag();
    const auto main_before = root_geometry(app.main);
    ASSERT_TRUE(main_before);
    ASSERT_TRUE(xdotool("windowmove " + std::to_string(app.main) + " 37 51"));
    ASSERT_TRUE(eventually([&] { return root_geometry(app.main) != main_before; }, 10s));
    ASSERT_TRUE(island_call(
        "emit",
        {{"event", "tolvarin-dynamic-island-resize"},
         {"payload", {{"expanded", true}, {"height", 200}, {"width", 360}, {"requestId", "r3"}}}}));
    ASSERT_TRUE(eventually([&] { return !frame_ready(session, "r3").empty(); }, 10s)) << diag();
    EXPECT_EQ(root_geometry(island), (XRect{700, 300, 480, 400}));
    EXPECT_TRUE(eventually(
        [&] {
            return bounds(bounding_shape(island).value_or(std::vector<XRect>{})) ==
                   XRect{60, 0, 360, 200};
        },
        10s));

    // The island page's faults reach the log.
    for (const char* fault : {"fail", "image", "reject"}) ASSERT_TRUE(island_call(fault, nullptr));
    EXPECT_TRUE(
        eventually([&] { return count_of(session.log(), "[dynamic-island] renderer ") >= 3; }, 15s))
        << diag();
    const std::string log = session.log();
    EXPECT_NE(log.find("[dynamic-island] renderer Error: island boom"), std::string::npos) << log;
    EXPECT_NE(log.find("[dynamic-island] renderer resource failed: "
                       "http://127.0.0.1:1420/missing-island.png"),
              std::string::npos);
    EXPECT_NE(log.find("[dynamic-island] renderer Error: island rejected"), std::string::npos);
}

TEST(DynamicIsland, PreparingBeforeAnyIslandGivesUpAfterAboutFiveSeconds) {
    DesktopSession session({.window_manager = true});
    ASSERT_EQ(session.problem(), "");
    Running app;
    ASSERT_TRUE(start(session, app));
    const auto begin = std::chrono::steady_clock::now();
    const auto outcome = session.invoke("prepare_windows_dynamic_island_frame", {{"reset", false}});
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(outcome) << session.diagnostics(*app.process);
    EXPECT_EQ((*outcome)["ok"], false);
    EXPECT_EQ((*outcome)["value"], "dynamic island window unavailable");
    EXPECT_GE(took, 4900ms);
    EXPECT_EQ(logged_count(session, "[dynamic-island] native window not ready, retrying: "), 1u);
    EXPECT_EQ(
        logged_count(session,
                     "[dynamic-island] native frame failed: dynamic island window unavailable"),
        1u);
}

}  // namespace
}  // namespace tolvarin::e2e_desktop
