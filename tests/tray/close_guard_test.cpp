#include "tray/close_guard.hpp"

#include <gtest/gtest.h>

#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"

namespace tolvarin::tray {
namespace {

using shell::Json;
using tolvarin::testing::CommandApp;

struct CloseGuardFixture : ::testing::Test {
    void SetUp() override {
        reset_close_guard_for_testing();
        app.on_run_event(&on_run_event);
    }
    void TearDown() override { reset_close_guard_for_testing(); }

    // Asks for exit; true when the guard let it through.
    bool exit_allowed() {
        auto prevent = std::make_shared<std::atomic<bool>>(false);
        on_run_event(app, shell::RunEvent{shell::RunEventKind::ExitRequested, 0, prevent});
        return !prevent->load();
    }
    std::size_t quit_events() { return app.events_named("app-quit-requested").size(); }

    CommandApp app;
};

TEST_F(CloseGuardFixture, FlagsDecideTheExit) {
    EXPECT_TRUE(exit_allowed());  // nothing blocking

    EXPECT_EQ(app.call("app_set_blocking_state", Json{{"hasBlocking", true}}).text, "null");
    EXPECT_FALSE(exit_allowed());
    EXPECT_EQ(quit_events(), 1U);
    auto rec = app.test_window("main")->record();
    EXPECT_EQ(rec.unminimized, 1);
    EXPECT_EQ(rec.shown, 1);
    EXPECT_EQ(rec.focused, 1);

    EXPECT_EQ(app.call("app_confirm_exit", Json::object()).text, "null");
    EXPECT_TRUE(exit_allowed());
    // Blocking work ending keeps the confirmation; new blocking work voids it.
    (void)app.call("app_set_blocking_state", Json{{"hasBlocking", false}});
    EXPECT_TRUE(exit_allowed());
    (void)app.call("app_set_blocking_state", Json{{"hasBlocking", true}});
    EXPECT_FALSE(exit_allowed());
    EXPECT_EQ(quit_events(), 2U);
}

TEST_F(CloseGuardFixture, ArgumentErrorChangesNoFlag) {
    (void)app.call("app_set_blocking_state", Json{{"hasBlocking", true}});
    auto r = app.call("app_set_blocking_state", Json::object());
    EXPECT_EQ(r.string(),
              "invalid args `hasBlocking` for command `app_set_blocking_state`: command "
              "app_set_blocking_state missing required key hasBlocking");
    auto wrong = app.call("app_set_blocking_state", Json{{"hasBlocking", "yes"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_FALSE(exit_allowed());  // still blocking
}

TEST_F(CloseGuardFixture, DeadRendererOrMissingMainLetsTheExitThrough) {
    (void)app.call("app_set_blocking_state", Json{{"hasBlocking", true}});
    app.test_window("main")->set_renderer_alive(false);
    EXPECT_TRUE(exit_allowed());
    EXPECT_EQ(quit_events(), 0U);

    // A close request with a dead renderer ends the application.
    app.test_window("main")->fire(shell::WindowEventKind::CloseRequested);
    EXPECT_FALSE(app.exit_code().has_value());  // the handler is attached by the setup hook only

    app.test_window("main")->set_renderer_alive(true);
    app.test_window("main")->close();
    EXPECT_TRUE(exit_allowed());  // no main window: allowed
}

TEST_F(CloseGuardFixture, ClosingMainIsAnExitRequestTheGuardDecides) {
    auto main = app.test_window("main");
    main->on_window_event(close_requested_handler(app));

    // Blocking work: the window stays, the page is asked.
    (void)app.call("app_set_blocking_state", Json{{"hasBlocking", true}});
    EXPECT_TRUE(main->fire(shell::WindowEventKind::CloseRequested));  // the close was held
    EXPECT_EQ(quit_events(), 1U);
    EXPECT_FALSE(app.exit_code().has_value());

    // A dead renderer cannot ask: the application exits.
    main->set_renderer_alive(false);
    main->fire(shell::WindowEventKind::CloseRequested);
    EXPECT_TRUE(app.wait_until([&] { return app.exit_code().has_value(); }));
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(quit_events(), 1U);
}

TEST_F(CloseGuardFixture, ClosingMainWithoutBlockingWorkExits) {
    auto main = app.test_window("main");
    main->on_window_event(close_requested_handler(app));
    main->fire(shell::WindowEventKind::CloseRequested);
    EXPECT_TRUE(app.wait_until([&] { return app.exit_code().has_value(); }));
    EXPECT_EQ(quit_events(), 0U);
}

}  // namespace
}  // namespace tolvarin::tray
