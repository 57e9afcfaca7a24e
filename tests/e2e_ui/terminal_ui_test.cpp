// Terminals as users of Linux terminals expect them, in the real window with real input: the
// clipboard and the primary selection, search in the scrollback, the font size from the
// keyboard, the tab and pane shortcuts, recording, and the load panel. One application serves
// the cases of this file; each case opens its own tabs and closes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

// Owns one X selection with `text` for as long as it lives, as another program's copy does.
class SelectionOwner {
  public:
    SelectionOwner(const std::string& selection, const std::string& text, const fs::path& dir) {
        const fs::path file = dir / ("selection-" + selection + ".txt");
        std::ofstream(file) << text;
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        child_ = std::make_unique<testing::ChildProcess>(testing::ChildOptions{
            .argv = {"xclip", "-quiet", "-selection", selection}, .stdin_fd = fd_});
        // xclip owns the selection once it has read its input and answers for it.
        (void)testing::eventually(
            [&] { return run_capture("xclip -o -selection " + selection) == text; }, kStep, 50ms);
    }
    ~SelectionOwner() {
        child_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool started() const { return child_->started(); }

  private:
    int fd_ = -1;
    std::unique_ptr<testing::ChildProcess> child_;
};

std::string selection(const std::string& which) {
    return run_capture("xclip -o -selection " + which + " 2>/dev/null");
}

class TerminalUi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        session_ = new UiSession(true);
        if (session_->problem().empty()) started_ = session_->start_app();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(s().problem(), "");
        ASSERT_TRUE(started_) << s().app().output();
    }
    void TearDown() override {
        // Every case leaves the window as it found it: no tabs, no dialogs.
        for (int i = 0; i < 10 && s().ask("count", ".tab .tab-close").value_or(Json(0)) != Json(0);
             ++i)
            (void)s().click(".tab .tab-close");
    }
    static UiSession& s() { return *session_; }

    // A new local terminal tab, live.
    void open_local() {
        const auto before = s().ask("count", ".tab").value_or(Json(0)).get<int>();
        ASSERT_TRUE(s().click("#local-terminal"));
        ASSERT_TRUE(
            s().wait_value("count", ".tab", [&](const Json& v) { return v == before + 1; }));
        ASSERT_TRUE(wait_state(s(), ".tab.active", "live")) << s().visible();
    }
    // The row of the focused terminal that shows `text`, or -1.
    int row_of(const std::string& text) {
        int found = -1;
        (void)s().wait_value("screen", nullptr, [&](const Json& rows) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].get<std::string>() == text) found = static_cast<int>(i);
            return found >= 0;
        });
        return found;
    }

    testing::TempDir files;

  private:
    static inline UiSession* session_ = nullptr;
    static inline bool started_ = false;
};

TEST_F(TerminalUi, CopyAndPasteWorkAsOnLinuxTerminals) {
    ShotOnFailure shot{s()};
    open_local();
    // Selecting puts the text in PRIMARY; Ctrl+Shift+C puts it in CLIPBOARD.
    ASSERT_TRUE(s().run_in_terminal("printf 'alpha-%s\\n' copied"));
    const int row = row_of("alpha-copied");
    ASSERT_GE(row, 0) << s().screen();
    ASSERT_TRUE(s().select_rows(row, row));
    EXPECT_TRUE(testing::eventually(
        [] { return selection("primary").find("alpha-copied") != std::string::npos; }, kStep, 50ms))
        << selection("primary");
    ASSERT_TRUE(press_key("c", true, true));
    EXPECT_TRUE(testing::eventually(
        [] { return selection("clipboard").find("alpha-copied") != std::string::npos; }, kStep,
        50ms))
        << selection("clipboard");

    // Into a program that asked for bracketed paste: the middle button gives PRIMARY (not the
    // CLIPBOARD copied above), Ctrl+Shift+V gives CLIPBOARD, each bracketed.
    const fs::path out = files.path() / "pasted.txt";
    ASSERT_TRUE(s().run_in_terminal("printf '\\033[?2004h'; cat -v > " + out.string()));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }, kStep, 50ms));
    {
        SelectionOwner primary("primary", "prim", files.path());
        ASSERT_TRUE(primary.started());
        ASSERT_TRUE(s().click_button(".terminal-pane.focused .xterm-screen", 2));
        // The terminal echoes what it was given; the line ends once the paste is in.
        ASSERT_TRUE(s().wait_screen("prim")) << s().screen();
        ASSERT_TRUE(type_text("\n"));
        ASSERT_TRUE(file_has(out, "prim")) << testing::read_file(out);
    }
    {
        SelectionOwner clipboard("clipboard", "one\ntwo", files.path());
        ASSERT_TRUE(clipboard.started());
        ASSERT_TRUE(press_key("v", true, true));
        // Its first line ends in the paste itself.
        ASSERT_TRUE(file_has(out, "^[[200~one\n")) << testing::read_file(out) << s().visible();
    }
    // End of input: cat takes what the line holds so far.
    ASSERT_TRUE(press_key("d", true, false));
    EXPECT_TRUE(file_has(out, "two^[[201~"));
    EXPECT_EQ(testing::read_file(out), "^[[200~prim^[[201~\n^[[200~one\ntwo^[[201~");
}

TEST_F(TerminalUi, SearchFindsTextInTheScrollback) {
    ShotOnFailure shot{s()};
    open_local();
    // The word scrolls far out of sight.
    ASSERT_TRUE(s().run_in_terminal("echo needle-$((40+2)); seq 1 300"));
    ASSERT_TRUE(s().wait_screen("300"));
    ASSERT_TRUE(press_key("f", true, true));
    ASSERT_TRUE(s().wait_focus("[data-field=search]")) << s().visible();
    ASSERT_TRUE(s().fill("[data-field=search]", "needle-42\n"));
    EXPECT_TRUE(s().wait_value("attr", Json{{"sel", ".search-bar"}, {"name", "data-found"}},
                               [](const Json& v) { return v == "yes"; }))
        << s().visible();
    // The match is scrolled into view.
    EXPECT_TRUE(s().wait_screen("needle-42")) << s().screen();
    ASSERT_TRUE(s().fill("[data-field=search]", "haystack\n"));
    EXPECT_TRUE(s().wait_text("[data-field=search-state]", "Not found"));
    ASSERT_TRUE(press_key("Escape", false, false));
    EXPECT_TRUE(s().wait_value("count", ".search-bar", [](const Json& v) { return v == 0; }));
}

TEST_F(TerminalUi, FontSizeFollowsTheKeyboard) {
    ShotOnFailure shot{s()};
    open_local();
    const auto size = [&] {
        return s().ask("attr", Json{{"sel", ".terminal-pane.focused"}, {"name", "data-font-size"}});
    };
    const auto cols = [&] {
        auto v = s().ask("terminal_size");
        return v && v->is_object() ? (*v)["cols"].get<int>() : 0;
    };
    const int standard_cols = cols();
    struct Step {
        const char* key;
        const char* size;
    };
    for (const Step step :
         {Step{"equal", "15"}, Step{"equal", "16"}, Step{"minus", "15"}, Step{"0", "14"}}) {
        SCOPED_TRACE(step.key);
        ASSERT_TRUE(press_key(step.key, true, false));
        EXPECT_TRUE(s().wait_value(
            "attr", Json{{"sel", ".terminal-pane.focused"}, {"name", "data-font-size"}},
            [&](const Json& v) { return v == step.size; }))
            << size()->dump();
    }
    // A larger font fits fewer columns, and the shell is told.
    ASSERT_TRUE(press_key("equal", true, false));
    ASSERT_TRUE(press_key("equal", true, false));
    EXPECT_TRUE(
        testing::eventually([&] { return cols() > 0 && cols() < standard_cols; }, kStep, 50ms));
    ASSERT_TRUE(s().run_in_terminal("clear; tput cols"));
    EXPECT_TRUE(s().wait_screen(std::to_string(cols()))) << s().screen();
}

TEST_F(TerminalUi, TabsAreSwitchedMovedRenamedAndClosedFromTheKeyboard) {
    ShotOnFailure shot{s()};
    const auto titles = [&] { return s().ask("texts", ".tab .tab-title").value_or(Json()); };
    const auto active = [&] { return s().text(".tab.active .tab-title"); };
    for (const char* name : {"one", "two", "three"}) {
        open_local();
        // A double click on the title renames the tab.
        ASSERT_TRUE(s().click_button(".tab.active .tab-title", 1, 2));
        ASSERT_TRUE(s().fill(".tab.active .tab-rename", std::string(name) + "\n")) << s().visible();
        ASSERT_TRUE(s().wait_text(".tab.active .tab-title", name));
        ASSERT_TRUE(s().click_to_focus(".terminal-pane.focused .xterm-helper-textarea"));
    }
    EXPECT_EQ(titles(), Json({"one", "two", "three"}));
    // Ctrl with each key; the tab in front after it.
    struct Key {
        const char* keysym;
        const char* active;
    };
    for (const Key k : {Key{"Page_Up", "two"}, Key{"Tab", "three"}, Key{"Page_Down", "one"},
                        Key{"Page_Up", "three"}}) {
        SCOPED_TRACE(k.keysym);
        EXPECT_TRUE(press_until(k.keysym, true, false, [&] { return active() == k.active; }))
            << active();
    }
    // Ctrl+Shift+PageUp moves the tab; a drag moves it too.
    EXPECT_TRUE(press_until("Page_Up", true, true, [&] {
        return titles() == Json({"one", "three", "two"});
    })) << titles().dump();
    const auto from = s().ask("rect", ".tab:nth-child(1) .tab-title");
    const auto to = s().ask("rect", ".tab:nth-child(3) .tab-close");
    const auto origin = s().current_origin();
    ASSERT_TRUE(from && to && origin);
    ASSERT_TRUE(
        drag_to({origin->x + (*from)["x"].get<int>(), origin->y + (*from)["y"].get<int>()},
                {origin->x + (*to)["x"].get<int>() + 20, origin->y + (*to)["y"].get<int>()}));
    EXPECT_TRUE(s().wait_value("texts", ".tab .tab-title", [](const Json& v) {
        return v == Json({"three", "two", "one"});
    })) << titles().dump();
    // Ctrl+Shift+W closes the tab in front.
    ASSERT_TRUE(s().click_to_focus(".terminal-pane.focused .xterm-helper-textarea"));
    const std::string closing = active();
    EXPECT_TRUE(press_until("w", true, true, [&] { return s().ask("count", ".tab") == Json(2); }));
    EXPECT_EQ(titles().dump().find("\"" + closing + "\""), std::string::npos) << titles().dump();
}

TEST_F(TerminalUi, PanesSplitAndTheFocusMovesWithTheKeyboard) {
    ShotOnFailure shot{s()};
    open_local();
    const auto panes = [&] { return s().ask("count", ".terminal-pane").value_or(Json(0)); };
    // Ctrl+Shift+E: side by side; Ctrl+Shift+O: the right one stacked.
    ASSERT_TRUE(press_key("e", true, true));
    ASSERT_TRUE(s().wait_value("count", ".terminal-pane", [](const Json& v) { return v == 2; }));
    ASSERT_TRUE(s().wait_value("count", ".split[data-dir=row] > .terminal-pane",
                               [](const Json& v) { return v == 2; }));
    ASSERT_TRUE(wait_state(s(), ".tab.active", "live"));
    ASSERT_TRUE(press_key("o", true, true));
    ASSERT_TRUE(s().wait_value("count", ".split[data-dir=column] > .terminal-pane",
                               [](const Json& v) { return v == 2; }))
        << panes().dump();
    // Each pane is its own shell; the keys go to the focused one, and Alt+Arrow moves the focus.
    struct Step {
        const char* key;  // Alt+ this key first ("" for none)
        const char* name;
    };
    for (const Step step : {Step{"", "bottom-right"}, Step{"Up", "top-right"}, Step{"Left", "left"},
                            Step{"Right", "right-again"}}) {
        SCOPED_TRACE(step.name);
        if (*step.key) {
            ASSERT_TRUE(press_key_alt(step.key));
        }
        const fs::path out = files.path() / (std::string(step.name) + ".txt");
        ASSERT_TRUE(testing::eventually(
            [&] { return s().run_in_terminal("pwd > " + out.string()) && fs::exists(out); }, kStep,
            100ms));
    }
    // Ctrl+Shift+W closes the focused pane only.
    EXPECT_TRUE(press_until("w", true, true,
                            [&] { return s().ask("count", ".terminal-pane") == Json(2); }));
    EXPECT_EQ(s().ask("count", ".tab"), Json(1));
}

TEST_F(TerminalUi, ARecordedTerminalSaysWhereItsRecordingWent) {
    ShotOnFailure shot{s()};
    ASSERT_TRUE(s().click("#local-more"));
    ASSERT_TRUE(s().click("[data-menu=local] [data-action=local-recorded]"));
    ASSERT_TRUE(wait_state(s(), ".tab.active", "live")) << s().visible();
    ASSERT_TRUE(s().wait_text(".term-status", "Recording to ")) << s().visible();
    const std::string status = s().text(".term-status-text");
    const std::string path = status.substr(status.find(s().home().string()));
    EXPECT_TRUE(path.starts_with((s().home() / "Tolvarin" / "recordings").string())) << path;
    ASSERT_TRUE(s().run_in_terminal("echo rec-$((40+2)); exit"));
    ASSERT_TRUE(wait_state(s(), ".tab.active", "ended")) << s().visible();
    EXPECT_TRUE(s().wait_text("#notices", "is in " + path)) << s().visible();
    const std::string cast = testing::read_file(path);
    EXPECT_TRUE(cast.starts_with("{\"version\":2,\"width\":")) << cast.substr(0, 200);
    EXPECT_NE(cast.find("rec-42"), std::string::npos);
}

TEST_F(TerminalUi, TheLoadOfThisMachineIsDrawnLive) {
    ShotOnFailure shot{s()};
    ASSERT_TRUE(s().click("#local-more"));
    ASSERT_TRUE(s().click("[data-menu=local] [data-action=local-load]"));
    const std::string view = ".monitor[data-monitor='this computer']";
    // A sample every two seconds: two of them show the graphs moving.
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", view}, {"name", "data-samples"}},
                               [](const Json& v) { return v == "2"; }))
        << s().visible();
    const std::string cpu = s().text(view + " [data-field=cpu]");
    EXPECT_TRUE(cpu.ends_with(" %")) << cpu;
    EXPECT_NE(s().text(view + " [data-field=memory]"), "");
    // Rates in KiB/s or, on a busy machine, MiB/s.
    EXPECT_NE(s().text(view + " [data-field=network]").find("iB/s"), std::string::npos);
    EXPECT_NE(s().text(view + " [data-field=disk]").find("iB/s"), std::string::npos);
    EXPECT_NE(s().text(view + " [data-field=monitor-info]").find("CPUs"), std::string::npos);
}

TEST_F(TerminalUi, ThemeFontAndScrollbackFollowTheSettings) {
    ShotOnFailure shot{s()};
    open_local();
    ASSERT_TRUE(s().click("#settings"));
    // Each choice applies as it is made; Tab leads on from the theme list to the font list.
    const std::string look = "[data-kind=settings] [data-section=look] ";
    ASSERT_TRUE(s().wait_text(look + "small", "font families")) << s().text(look);
    ASSERT_TRUE(pick(s(), look + "select[name=theme]", "L", "light"));
    ASSERT_TRUE(type_text("\t"));
    // The fixed-width fonts come first: "D" goes from "Default" to DejaVu Sans Mono.
    ASSERT_TRUE(pick(s(), look + "select[name=fontPostscript]", "D", "DejaVuSansMono"));
    ASSERT_TRUE(
        s().fill("[data-kind=settings] [data-section=behaviour] input[name=scrollback]", "50\n"));
    ASSERT_TRUE(s().wait_value("store", "ui.settings", [](const Json& v) {
        return v.is_object() && v.value("scrollback", 0) == 50;
    }));
    ASSERT_TRUE(s().click(".tab[data-kind=local]"));
    ASSERT_TRUE(s().wait_value("attr", Json{{"sel", "body"}, {"name", "data-theme"}},
                               [](const Json& v) { return v == "light"; }));
    EXPECT_TRUE(s().app().wait_log("=>window_theme_set, dark: false, background: Some(\"#fbfbfc\")",
                                   kStep));
    // The terminal takes the theme's colours and the chosen font.
    const Json background = {{"sel", ".terminal-pane.focused .xterm-scrollable-element"},
                             {"prop", "backgroundColor"}};
    EXPECT_TRUE(s().wait_value("style", background, [](const Json& v) {
        return v == "rgb(251, 251, 252)";
    })) << s().ask("style", background)->dump();
    EXPECT_TRUE(s().app().wait_log("=>font_get", kStep));
    const Json font = {{"sel", ".terminal-pane.focused .xterm-rows"}, {"prop", "fontFamily"}};
    EXPECT_TRUE(s().wait_value("style", font, [](const Json& v) {
        return v.is_string() &&
               v.get<std::string>().find("tolvarin-DejaVuSansMono") != std::string::npos;
    })) << s().ask("style", font)->dump();
    // 50 lines of scrollback: what scrolled further is gone.
    ASSERT_TRUE(s().click_to_focus(".terminal-pane.focused .xterm-helper-textarea"));
    ASSERT_TRUE(s().run_in_terminal("echo top-$((40+2)); seq 1 200"));
    ASSERT_TRUE(s().wait_screen("200"));
    ASSERT_TRUE(press_key("f", true, true));
    ASSERT_TRUE(s().fill("[data-field=search]", "top-42\n"));
    EXPECT_TRUE(s().wait_text("[data-field=search-state]", "Not found"));
    ASSERT_TRUE(s().fill("[data-field=search]", "160\n"));
    EXPECT_TRUE(s().wait_value("attr", Json{{"sel", ".search-bar"}, {"name", "data-found"}},
                               [](const Json& v) { return v == "yes"; }));
    // Back to the dark theme for the cases that follow.
    ASSERT_TRUE(press_key("Escape", false, false));
    ASSERT_TRUE(s().click("#settings"));
    ASSERT_TRUE(pick(s(), look + "select[name=theme]", "D", "dark"));
    EXPECT_TRUE(s().app().wait_log("=>window_theme_set, dark: true", kStep));
}

}  // namespace
}  // namespace tolvarin::e2e_ui
