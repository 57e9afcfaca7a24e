// Closing the real executable's main window through the window manager, as its close button
// does: with blocking work reported the page is asked (app-quit-requested) and the process
// stays; after the page confirms, the next close ends it with 0. A renderer that was killed or
// hangs can never answer, so it never holds the exit.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e_desktop/desktop_session.hpp"

namespace tolvarin::e2e_desktop {
namespace {

struct CloseCase {
    const char* name;
    // Commands the page calls before the first close: {command, hasBlocking or null}.
    std::vector<std::pair<std::string, Json>> before;
    bool first_close_asks;  // true: the first close is held and the page asked
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseGuard : public ::testing::TestWithParam<CloseCase> {};

struct RunningApp {
    std::unique_ptr<ChildProcess> process;
    XWindowId window = 0;
};

// Starts the application and waits for its page and its managed window.
::testing::AssertionResult start_app(DesktopSession& session, RunningApp& app) {
    app.process = session.launch({});
    if (!app.process->started()) return ::testing::AssertionFailure() << app.process->error();
    if (!session.wait_ready(60s))
        return ::testing::AssertionFailure() << "no page" << session.diagnostics(*app.process);
    std::optional<XWindowId> window;
    if (!eventually([&] { return (window = managed_window_of(app.process->pid())).has_value(); },
                    15s)) {
        return ::testing::AssertionFailure() << "the window manager does not manage the window"
                                             << session.diagnostics(*app.process);
    }
    app.window = *window;
    return ::testing::AssertionSuccess();
}

std::size_t quit_requests(const DesktopSession& session) {
    return static_cast<std::size_t>(std::ranges::count_if(
        session.events(), [](const Json& e) { return e["event"] == "app-quit-requested"; }));
}

TEST_P(CloseGuard, ClosingTheMainWindowIsDecidedByTheGuard) {
    const CloseCase& c = GetParam();
    DesktopSession session({.window_manager = true});
    ASSERT_EQ(session.problem(), "");
    RunningApp app;
    ASSERT_TRUE(start_app(session, app));

    for (const auto& [command, blocking] : c.before) {
        const Json args = blocking.is_null() ? Json::object() : Json{{"hasBlocking", blocking}};
        const auto outcome = session.invoke(command, args);
        ASSERT_TRUE(outcome) << command << session.diagnostics(*app.process);
        ASSERT_EQ((*outcome)["ok"], true) << outcome->dump();
    }
    ASSERT_TRUE(ask_window_manager_to_close(app.window));
    if (!c.first_close_asks) {
        EXPECT_EQ(app.process->wait_exit(15s), 0) << session.diagnostics(*app.process);
        EXPECT_EQ(quit_requests(session), 0u);
        return;
    }

    ASSERT_TRUE(session.wait_events("app-quit-requested", 1, 15s))
        << session.diagnostics(*app.process);
    // Held: the process and its window stay, and the page still answers. Staying is the point,
    // so this gives a wrong close the time to happen first.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(app.process->running()) << session.diagnostics(*app.process);
    EXPECT_EQ(managed_window_of(app.process->pid()), app.window);
    EXPECT_EQ(wm_state(app.window), WmState::Normal);
    const auto href = session.call_page("href", nullptr);
    ASSERT_TRUE(href) << session.diagnostics(*app.process);
    EXPECT_EQ((*href)["value"], kDevUrl);

    // A second close before the page confirms asks again, and brings a minimised window
    // back so that the user sees the question.
    ASSERT_TRUE(minimise(app.window));
    ASSERT_TRUE(eventually([&] { return wm_state(app.window) == WmState::Iconic; }, 10s));
    ASSERT_TRUE(ask_window_manager_to_close(app.window));
    ASSERT_TRUE(session.wait_events("app-quit-requested", 2, 15s))
        << session.diagnostics(*app.process);
    ASSERT_TRUE(app.process->running()) << session.diagnostics(*app.process);
    EXPECT_TRUE(eventually([&] { return wm_state(app.window) == WmState::Normal; }, 10s));

    const auto confirmed = session.invoke("app_confirm_exit");
    ASSERT_TRUE(confirmed) << session.diagnostics(*app.process);
    ASSERT_EQ((*confirmed)["ok"], true) << confirmed->dump();
    ASSERT_TRUE(ask_window_manager_to_close(app.window));
    EXPECT_EQ(app.process->wait_exit(15s), 0) << session.diagnostics(*app.process);
    EXPECT_EQ(quit_requests(session), 2u);
}

const Json kTrue = true;
const Json kFalse = false;
const Json kNone = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseGuard,
    ::testing::Values(CloseCase{"NothingBlocking", {}, false},
                      CloseCase{"Blocking", {{"app_set_blocking_state", kTrue}}, true},
                      CloseCase{
                          "BlockingEnded",
                          {{"app_set_blocking_state", kTrue}, {"app_set_blocking_state", kFalse}},
                          false},
                      CloseCase{"ConfirmedBeforehand",
                                {{"app_set_blocking_state", kTrue}, {"app_confirm_exit", kNone}},
                                false},
                      CloseCase{"NewBlockingVoidsAConfirmation",
                                {{"app_confirm_exit", kNone}, {"app_set_blocking_state", kTrue}},
                                true}),
    [](const ::testing::TestParamInfo<CloseCase>& p) { return std::string(p.param.name); });

// How the renderer stops answering: it is killed, or it hangs.
struct RendererFault {
    const char* name;
    int signal;
};

void PrintTo(const RendererFault& f, std::ostream* os) {
    *os << f.name;
}

class DeadRenderer : public ::testing::TestWithParam<RendererFault> {};

TEST_P(DeadRenderer, DoesNotHoldTheExitWithBlockingWork) {
    DesktopSession session({.window_manager = true});
    ASSERT_EQ(session.problem(), "");
    RunningApp app;
    ASSERT_TRUE(start_app(session, app));
    const auto blocked = session.invoke("app_set_blocking_state", Json{{"hasBlocking", true}});
    ASSERT_TRUE(blocked && (*blocked)["ok"] == true) << session.diagnostics(*app.process);

    const auto renderers = descendants_named(app.process->pid(), "WebKitWebProcess");
    ASSERT_FALSE(renderers.empty()) << "no web process below the application";
    for (pid_t pid : renderers) ::kill(pid, GetParam().signal);
    if (GetParam().signal == SIGKILL) {
        ASSERT_TRUE(eventually(
            [&] {
                return session.log().find("the page's renderer ended (crashed)") !=
                       std::string::npos;
            },
            15s))
            << session.diagnostics(*app.process);
    }

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask_window_manager_to_close(app.window));
    EXPECT_EQ(app.process->wait_exit(15s), 0) << session.diagnostics(*app.process);
    // The probe waits a bounded time for a hung renderer, once for the close and once for
    // the exit request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(quit_requests(session), 0u);
    const std::string log = session.log();
    EXPECT_NE(log.find("[CloseGuard] CloseRequested: renderer dead, exiting app"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[CloseGuard] ExitRequested: renderer dead, allowing exit"),
              std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadRenderer,
                         ::testing::Values(RendererFault{"Killed", SIGKILL},
                                           RendererFault{"Hung", SIGSTOP}),
                         [](const ::testing::TestParamInfo<RendererFault>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tolvarin::e2e_desktop
