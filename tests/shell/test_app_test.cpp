#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/declaration.hpp"
#include "core/runtime.hpp"

namespace tolvarin::shell::testing {
namespace {

using command::CommandCall;
using command::CommandResult;
using tolvarin::testing::CommandApp;
using namespace std::chrono_literals;

CommandApp::Options unbound() {
    CommandApp::Options options;
    options.bind_all = false;
    return options;
}

std::thread::id g_worker;
std::thread::id g_main;

// Work that a task hands to the main thread, as window commands do.
boost::asio::awaitable<CommandResult> main_thread_task(std::shared_ptr<CommandCall> /*call*/) {
    g_worker = std::this_thread::get_id();
    const int answer = runtime::run_on_main([] {
        g_main = std::this_thread::get_id();
        return 42;
    });
    co_return OrderedJson(answer);
}

// A task that touches a window from its worker, which real windows do not allow.
boost::asio::awaitable<CommandResult> off_main_window_task(std::shared_ptr<CommandCall> call) {
    auto window = call->window();
    if (!window) co_return std::unexpected(window.error());
    (*window)->show();
    co_return OrderedJson();
}

boost::asio::awaitable<CommandResult> slow_task(std::shared_ptr<CommandCall> /*call*/) {
    co_await runtime::sleep_for(300ms);
    co_return OrderedJson("late");
}

boost::asio::awaitable<CommandResult> stream_task(std::shared_ptr<CommandCall> /*call*/,
                                                  std::optional<Json> /*addrs*/, Channel ch) {
    int delivered = 0;
    for (int i = 0; i < 5; ++i) {
        if (ch.send(OrderedJson(i))) ++delivered;
    }
    co_return OrderedJson(delivered);
}

TEST(TestApp, MainThreadWorkPostedByATaskRunsOnTheTestThread) {
    CommandApp app(unbound());
    app.dispatcher().bind(command::task("window_snap_overlay",
                                        command::logged("tolvarin_desktop_lib::util::window"),
                                        &main_thread_task));
    const Answer answer = app.call("window_snap_overlay", Json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "42");
    EXPECT_EQ(g_main, std::this_thread::get_id());
    EXPECT_NE(g_worker, std::this_thread::get_id());
}

TEST(TestApp, WindowCallsOffTheMainThreadAreCounted) {
    CommandApp app(unbound());
    app.dispatcher().bind(command::task("window_snap_overlay",
                                        command::logged("tolvarin_desktop_lib::util::window"),
                                        &off_main_window_task));
    ASSERT_TRUE(app.call("window_snap_overlay", Json::object()).ok);
    EXPECT_EQ(app.test_window("main")->off_main_calls(), 1);
    app.test_window("main")->show();
    EXPECT_EQ(app.test_window("main")->off_main_calls(), 1);
    EXPECT_EQ(app.test_window("main")->record().shown, 2);
}

TEST(TestApp, WaitingHasATimeLimit) {
    CommandApp app(unbound());
    app.dispatcher().bind(command::task(
        "first_version", command::logged("tolvarin_desktop_lib::util::system"), &slow_task));
    const auto started = std::chrono::steady_clock::now();
    const auto pending = app.start("first_version", Json::object());
    EXPECT_TRUE(pending.wait(50ms).timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
    const Answer answer = pending.wait(5s);
    EXPECT_FALSE(answer.timed_out);
    EXPECT_EQ(answer.string(), "late");
}

TEST(TestApp, ChannelsRecordInOrderAndRefuseAfterThePageWentAway) {
    CommandApp app(unbound());
    app.add_window("dynamic-island");
    app.dispatcher().bind(
        command::task("ping", command::unlogged("tolvarin_desktop_lib::conn::ping"), &stream_task,
                      command::value<std::optional<Json>>("addrs"), command::channel("ch")));
    const auto a = app.new_channel_id();
    const auto b = app.new_channel_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(CommandApp::channel_ref(a), "__CHANNEL__:" + std::to_string(a));

    EXPECT_EQ(app.call("ping", Json{{"ch", CommandApp::channel_ref(a)}}, "dynamic-island").text,
              "5");
    app.close_channel(b);
    EXPECT_EQ(app.call("ping", Json{{"ch", CommandApp::channel_ref(b)}}).text, "0");

    const auto messages = app.messages(a);
    ASSERT_EQ(messages.size(), 5U);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].json(), Json(i));
        EXPECT_EQ(messages[i].webview, "dynamic-island");
    }
    EXPECT_TRUE(app.messages(b).empty());
    EXPECT_TRUE(app.wait_messages(a, 5, 0ms));
    EXPECT_FALSE(app.wait_messages(a, 6, 20ms));
}

TEST(TestApp, EventsToAllPagesAndToOneWindow) {
    CommandApp app(unbound());
    app.emit("app-quit-requested", OrderedJson());
    app.window("main")->emit("open-path", OrderedJson("/tmp"));
    const auto events = app.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].name, "app-quit-requested");
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_EQ(events[0].window, "");
    EXPECT_EQ(events[1].name, "open-path");
    EXPECT_EQ(events[1].payload, "\"/tmp\"");
    EXPECT_EQ(events[1].window, "main");
    EXPECT_TRUE(app.wait_event("open-path", 1, 0ms));
    EXPECT_FALSE(app.wait_event("open-path", 2, 10ms));

    std::vector<Json> heard;
    app.listen("tolvarin-dynamic-island-resize",
               [&](const Json& payload) { heard.push_back(payload); });
    app.page_emit("tolvarin-dynamic-island-resize", Json{{"width", 10}});
    app.page_emit("something-else", Json());
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0], (Json{{"width", 10}}));
}

TEST(TestApp, ClosingAWindowAsksItsHandlersFirst) {
    CommandApp app(unbound());
    auto win = app.test_window("main");
    std::vector<WindowEventKind> seen;
    bool keep_open = true;
    win->on_window_event([&](Window&, const WindowEvent& event) {
        seen.push_back(event.kind);
        if (event.kind == WindowEventKind::CloseRequested && keep_open) {
            event.prevent_close->store(true);
        }
    });
    win->close();
    EXPECT_NE(app.window("main"), nullptr);
    EXPECT_FALSE(win->record().destroyed);

    keep_open = false;
    win->close();
    EXPECT_EQ(app.window("main"), nullptr);
    EXPECT_TRUE(win->record().destroyed);
    EXPECT_EQ(seen, (std::vector{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                 WindowEventKind::Destroyed}));
}

TEST(TestApp, ExitPassesTheRunEventHandlers) {
    CommandApp app(unbound());
    std::vector<std::pair<RunEventKind, int>> seen;
    bool hold = true;
    app.on_run_event([&](App&, const RunEvent& event) {
        seen.emplace_back(event.kind, event.code);
        if (event.kind == RunEventKind::ExitRequested && hold) event.prevent_exit->store(true);
    });
    app.fire_ready();
    app.request_exit(3);
    EXPECT_FALSE(app.exit_code().has_value());
    hold = false;
    app.request_exit(4);
    EXPECT_EQ(app.exit_code(), 4);
    using K = RunEventKind;
    EXPECT_EQ(seen,
              (std::vector<std::pair<K, int>>{
                  {K::Ready, 0}, {K::ExitRequested, 3}, {K::ExitRequested, 4}, {K::Exit, 4}}));
}

TEST(TestApp, PostedWorkRunsWhenTheTestPumps) {
    CommandApp app(unbound());
    int ran = 0;
    app.post_main([&] { ++ran; });
    std::thread([&app, &ran] { app.post_main([&ran] { ++ran; }); }).join();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(app.pump(), 2U);
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(app.wait_until([&] { return ran == 2; }, 0ms));
}

TEST(TestApp, JsonBodiesKeepTheirTextForStrictReaders) {
    CommandApp app(unbound());
    const auto echo = [](CommandCall& call, const Json& /*key*/) -> CommandResult {
        return OrderedJson{{"text", call.invoke().json_text},
                           {"webview", call.invoke().webview_label}};
    };
    app.dispatcher().bind(command::at_once("store_get",
                                           command::unlogged("tolvarin_desktop_lib::util::store"),
                                           echo, command::value<Json>("key")));
    const std::string duplicate = R"({"key":"a","key":22.0})";
    EXPECT_EQ(app.call_text("store_get", duplicate).json(),
              (Json{{"text", duplicate}, {"webview", "main"}}));
    EXPECT_EQ(app.call("store_get", Json{{"key", 1}}, std::nullopt).json(),
              (Json{{"text", R"({"key":1})"}, {"webview", "detached"}}));
}

TEST(TestApp, WindowRecordsWhatWasDone) {
    CommandApp app(unbound());
    auto win = app.test_window("main");
    win->set_background(1, 2, 3, 255);
    win->set_dark_theme(true);
    win->hide();
    EXPECT_FALSE(win->is_visible());
    win->unminimize();
    win->set_focus();
    std::optional<std::string> result;
    win->eval("1+1", [&](std::optional<std::string> r) { result = std::move(r); });
    EXPECT_EQ(result, "null");
    win->set_eval_result("2");
    win->eval("1+1", [&](std::optional<std::string> r) { result = std::move(r); });
    EXPECT_EQ(result, "2");

    const auto record = win->record();
    EXPECT_EQ(record.background, (Rgba{1, 2, 3, 255}));
    EXPECT_EQ(record.dark_theme, true);
    EXPECT_EQ(record.hidden, 1);
    EXPECT_EQ(record.unminimized, 1);
    EXPECT_EQ(record.focused, 1);
    EXPECT_EQ(record.scripts, (std::vector<std::string>{"1+1", "1+1"}));
}

}  // namespace
}  // namespace tolvarin::shell::testing
