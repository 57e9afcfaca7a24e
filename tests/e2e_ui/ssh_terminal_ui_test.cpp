// SSH terminals in the real window against OpenSSH's sshd: the locale goes along as
// "SendEnv LANG LC_*" would send it, Ctrl+Shift+N opens another terminal to the host in front,
// and the host's load panel draws what the server measures. One application and one sshd
// serve the cases of this file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/files.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

// The locale this machine's user works in, as the application's environment gives it.
constexpr const char* kLang = "C.UTF-8";
constexpr const char* kTimeLocale = "en_GB.UTF-8";

class SshTerminalUi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        login_ = new testing::SshLogin(testing::SshLoginOptions{
            .sshd = {.config = {"AcceptEnv LANG LC_*"}}, .private_home = false});
        session_ = new UiSession(true);
        if (!login_->started() || !session_->problem().empty()) return;
        Environment locale;
        started_ = session_->start_app();
    }
    static void TearDownTestSuite() {
        delete session_;
        delete login_;
        session_ = nullptr;
        login_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(login_->started());
        ASSERT_EQ(s().problem(), "");
        ASSERT_TRUE(started_) << s().app().output();
        if (s().ask("count", ".host[data-host=box]") == Json(0)) {
            add_host(s(), "box", login_->port(), login_->user(), "Pr", "key",
                     login_->key().private_text);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 10 && s().ask("count", ".tab .tab-close").value_or(Json(0)) != Json(0);
             ++i)
            (void)s().click(".tab .tab-close");
    }
    static UiSession& s() { return *session_; }

    // A terminal to the saved host, live; the host key is accepted for this run.
    void open_box() {
        ASSERT_TRUE(s().click(".host[data-host=box] [data-action=terminal]"));
        // The first connection asks about the host key and saves it; the later ones do not ask.
        const std::string dialog = "[data-dialog='Unknown host key']";
        ASSERT_TRUE(testing::eventually(
            [&] {
                return s().ask("count", dialog) == Json(1) ||
                       s().ask("attr", Json{{"sel", ".tab.active"}, {"name", "data-state"}}) ==
                           Json("live");
            },
            kStep, 50ms));
        if (s().ask("count", dialog) == Json(1)) {
            ASSERT_TRUE(s().click(dialog + " button[data-value=accept-always]"));
        }
        ASSERT_TRUE(wait_state(s(), ".tab.active", "live")) << s().visible();
    }

    testing::TempDir files;

  private:
    // LANG and one LC_* for the application's start, as a user's session sets them.
    struct Environment {
        Environment() {
            save("LANG", kLang);
            save("LC_TIME", kTimeLocale);
        }
        ~Environment() {
            for (const auto& [name, value] : old)
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
        }
        void save(const std::string& name, const char* value) {
            const char* was = std::getenv(name.c_str());
            old.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            ::setenv(name.c_str(), value, 1);
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> old;
    };

    static inline testing::SshLogin* login_ = nullptr;
    static inline UiSession* session_ = nullptr;
    static inline bool started_ = false;
};

TEST_F(SshTerminalUi, TheLocaleGoesToTheSession) {
    ShotOnFailure shot{s()};
    open_box();
    const fs::path out = files.path() / "locale.txt";
    ASSERT_TRUE(s().run_in_terminal("echo \"$LANG|$LC_TIME\" > " + out.string()));
    EXPECT_TRUE(file_has(out, std::string(kLang) + "|" + kTimeLocale + "\n"))
        << testing::read_file(out);
}

TEST_F(SshTerminalUi, CtrlShiftNOpensAnotherTerminalToTheSameHost) {
    ShotOnFailure shot{s()};
    open_box();
    ASSERT_TRUE(press_until("n", true, true, [&] { return s().ask("count", ".tab") == Json(2); }));
    EXPECT_EQ(s().ask("count", ".tab[data-kind=ssh][data-host=box]"), Json(2));
    ASSERT_TRUE(wait_state(s(), ".tab.active", "live")) << s().visible();
    // Its own shell: what runs here does not show in the first.
    const fs::path out = files.path() / "second.txt";
    ASSERT_TRUE(s().run_in_terminal("echo $$ > " + out.string()));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(out); }, kStep, 50ms));
}

TEST_F(SshTerminalUi, TheLoadPanelDrawsWhatTheServerMeasures) {
    ShotOnFailure shot{s()};
    open_box();
    ASSERT_TRUE(s().click(".tab-tools [data-action=load]"));
    const std::string view = ".monitor[data-monitor=box]";
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", view}, {"name", "data-samples"}},
                               [](const Json& v) { return v == "2"; }))
        << s().visible();
    const std::string cpu = s().text(view + " [data-field=cpu]");
    EXPECT_TRUE(cpu.ends_with(" %")) << cpu;
    // The server is this machine: its memory in use is a real figure.
    EXPECT_NE(s().text(view + " [data-field=memory]"), "0 %");
    EXPECT_NE(s().text(view + " [data-field=monitor-info]").find("CPUs"), std::string::npos);
    // The panel closes again; its task on the server ends.
    ASSERT_TRUE(s().click(".tab-tools [data-action=load]"));
    EXPECT_TRUE(s().wait_value("count", view, [](const Json& v) { return v == 0; }));
    EXPECT_TRUE(s().app().wait_log("monitor ssh channel opened", kStep));
}

}  // namespace
}  // namespace tolvarin::e2e_ui
