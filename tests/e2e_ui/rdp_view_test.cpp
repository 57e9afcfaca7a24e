// The remote-desktop view against xrdp with a real desktop session (Xvnc, which resizes through
// RandR): the desktop follows the view's size, 1:1 keeps it and scrolls, full screen fills the
// screen; the keys menu and a taken keyboard send what this computer would keep for itself; the
// clipboard says what the session copied; and a session that the server drops says so and
// reconnects.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/xrdp_session.hpp"

namespace tolvarin::e2e_ui {
namespace {

constexpr const char* kScale = ".rdp-bar select[name=scale]";

// The session's screen as xdpyinfo reports it there, "WxH".
std::string session_size(const testing::XrdpSession& server) {
    const std::string out = server.run_in_session({"xdpyinfo"}).output;
    static const std::regex dimensions(R"(dimensions:\s+(\d+x\d+) pixels)");
    std::smatch m;
    return std::regex_search(out, m, dimensions) ? m[1].str() : "";
}

std::string desktop_size(UiSession& s) {
    const auto v = s.ask("attr", Json{{"sel", ".rdp-canvas"}, {"name", "data-size"}});
    return v && v->is_string() ? v->get<std::string>() : "";
}

// The size the view asks for: its stage in whole, even pixels.
std::string view_size(UiSession& s) {
    const auto box = s.ask("box", ".rdp-stage");
    if (!box || !box->is_object()) return "";
    const auto even = [](double v) {
        const int n = static_cast<int>(std::floor(v));
        return n - n % 2;
    };
    return std::to_string(even((*box)["width"].get<double>())) + "x" +
           std::to_string(even((*box)["height"].get<double>()));
}

// True once the page's desktop and the session's screen both have the size of the view.
// A layout that xrdp gets while its desktop still starts is acted on late or not at all; the
// view asks again, and each round waits for a reactivation.
bool follows_view(UiSession& s, const testing::XrdpSession& server, std::string& last) {
    return testing::eventually(
        [&] {
            const std::string want = view_size(s);
            last = "view " + want + ", page " + desktop_size(s);
            if (want.empty() || desktop_size(s) != want) return false;
            const std::string remote = session_size(server);
            last += ", session " + remote;
            return remote == want;
        },
        90s, 250ms);
}

// True once xev in the session, writing to `keys`, has reported a press of `keysym`
// ("KeyPress event, ... keycode 37 (keysym 0xffe3, Control_L)").
bool pressed(const fs::path& keys, const std::string& keysym) {
    return testing::eventually(
        [&] {
            const std::string log = testing::read_file(keys);
            for (auto at = log.find("KeyPress"); at != std::string::npos;
                 at = log.find("KeyPress", at + 1)) {
                const auto end = log.find("XLookupString", at);
                if (log.substr(at, end - at).find(", " + keysym + ")") != std::string::npos)
                    return true;
            }
            return false;
        },
        kStep, 50ms);
}

// Opens the host's desktop and waits until the session's screen is drawn.
void open_desktop(UiSession& s, testing::XrdpSession& server) {
    add_rdp_host(s, "xdesk", server.port(), server.user());
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=xdesk] [data-action=desktop]")) << s.visible();
    ASSERT_TRUE(s.fill("[data-dialog=Password] input[name=secret]", server.password() + "\n"))
        << s.visible();
    ASSERT_TRUE(s.wait_value(
        "attr", Json{{"sel", ".rdp-canvas"}, {"name", "data-frames"}},
        [](const Json& v) { return v.is_string(); }, 90s))
        << s.visible() << s.app().output() << server.log_tail();
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error() << server.log_tail();
}

TEST(RdpViewUi, TheDesktopFollowsTheViewShowsOneToOneWithScrollBarsAndFillsTheScreen) {
    testing::XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    open_desktop(s, server);
    if (HasFatalFailure()) return;
    std::string last;

    // A smaller window: once the view keeps its size, the remote desktop takes it.
    ASSERT_TRUE(resize_window(s.app().pid(), 1000, 720));
    EXPECT_TRUE(follows_view(s, server, last)) << last << "\n" << s.app().output();
    const std::string fitted = desktop_size(s);

    // 1:1: the desktop keeps its size in a smaller window, drawn unscaled, with scroll bars.
    ASSERT_TRUE(pick(s, kScale, "1", "actual")) << s.visible();
    ASSERT_TRUE(resize_window(s.app().pid(), 760, 560));
    const auto scrolls = s.wait_value("box", ".rdp-stage", [](const Json& v) {
        return v.is_object() && v["scrollWidth"] > v["clientWidth"] &&
               v["scrollHeight"] > v["clientHeight"];
    });
    EXPECT_TRUE(scrolls) << (s.ask("box", ".rdp-stage").value_or(Json()).dump());
    const auto canvas = s.ask("box", ".rdp-canvas");
    ASSERT_TRUE(canvas && canvas->is_object());
    EXPECT_EQ(std::to_string(std::lround((*canvas)["width"].get<double>())) + "x" +
                  std::to_string(std::lround((*canvas)["height"].get<double>())),
              fitted);
    EXPECT_EQ(desktop_size(s), fitted);
    EXPECT_EQ(session_size(server), fitted);

    // Full screen: the view fills the screen, and the desktop follows it there.
    ASSERT_TRUE(pick(s, kScale, "F", "full")) << s.visible();
    ASSERT_TRUE(s.wait_value("fullscreen", nullptr, [](const Json& v) { return v.is_string(); }))
        << "the page did not go full screen";
    EXPECT_TRUE(s.wait_value("box", ".rdp-stage",
                             [](const Json& v) { return v.is_object() && v["width"] == 1280; }));
    EXPECT_TRUE(follows_view(s, server, last)) << last;
    // The web view keeps F for itself in full screen: typed into the desktop, it ends full
    // screen, and still reaches the session with the key before it.
    testing::TempDir work;
    fs::permissions(work.path(), fs::perms::all);
    const fs::path keys = work.path() / "keys.txt";
    auto xev = server.start_in_session({"xev", "-root", "-event", "keyboard"}, keys);
    ASSERT_TRUE(xev->started()) << "xev does not start (Debian package x11-utils)";
    ASSERT_TRUE(s.click_to_focus(".rdp-canvas"));
    ASSERT_TRUE(type_text("af"));
    EXPECT_TRUE(s.wait_value("fullscreen", nullptr, [](const Json& v) { return v.is_null(); }));
    EXPECT_TRUE(pressed(keys, "a") && pressed(keys, "f")) << testing::read_file(keys);
    EXPECT_EQ(s.ask("value", kScale), Json("fit"));

    // Back in the window, the desktop follows the window's view again.
    EXPECT_TRUE(follows_view(s, server, last)) << last;

    ASSERT_TRUE(s.click(".tab[data-kind=rdp] .tab-close"));
    EXPECT_TRUE(s.app().wait_log("=>rdp_stop", kStep)) << s.app().output();
}

// A file of the fixture that the session's user can read.
fs::path session_file(const testing::XrdpSession& server, const std::string& name,
                      const std::string& content) {
    const fs::path path = server.shared_dir() / name;
    std::ofstream(path) << content;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    return path;
}

TEST(RdpViewUi, KeysReachTheSessionTheClipboardSaysWhatItCopiedAndADroppedSessionReconnects) {
    testing::XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    open_desktop(s, server);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(s.wait_text(".rdp-clipboard", "Clipboard: shared"))
        << s.text(".rdp-clipboard") << s.app().output();

    // What the session's keyboard gets: xev on its root window, where the keys go while no
    // window of its own is under the pointer.
    testing::TempDir work;
    fs::permissions(work.path(), fs::perms::all);
    const fs::path keys = work.path() / "keys.txt";
    auto xev = server.start_in_session({"xev", "-root", "-event", "keyboard"}, keys);
    ASSERT_TRUE(xev->started()) << "xev does not start (Debian package x11-utils)";

    // The menu sends what the local desktop would keep for itself.
    ASSERT_TRUE(s.click(".rdp-bar [data-action=keys]"));
    ASSERT_TRUE(s.click(".rdp-keys-menu [data-key=ctrl-alt-del]"));
    EXPECT_TRUE(pressed(keys, "Control_L")) << testing::read_file(keys);
    EXPECT_TRUE(pressed(keys, "Alt_L")) << testing::read_file(keys);
    EXPECT_TRUE(pressed(keys, "Delete")) << testing::read_file(keys);
    ASSERT_TRUE(s.click(".rdp-bar [data-action=keys]"));
    ASSERT_TRUE(s.click(".rdp-keys-menu [data-key=windows]"));
    EXPECT_TRUE(pressed(keys, "Super_L")) << testing::read_file(keys);

    // The view has the keyboard: the page's own shortcut for a local terminal goes to the
    // session instead.
    ASSERT_TRUE(s.click_to_focus(".rdp-canvas"));
    EXPECT_TRUE(s.wait_text(".rdp-grab", "the remote desktop"));
    ASSERT_TRUE(press_key("t", true, true));
    EXPECT_TRUE(pressed(keys, "T")) << testing::read_file(keys);
    EXPECT_EQ(s.ask("count", ".tab[data-kind=local]"), Json(0));
    EXPECT_EQ(s.ask("count", ".tab"), Json(1));

    // A copy in the session: the view says what it holds, and text arrives here.
    const std::string copied = "copied in the session " + std::to_string(::getpid());
    auto text_owner = server.start_in_session({"xclip", "-quiet", "-selection", "clipboard", "-i",
                                               session_file(server, "copy.txt", copied).string()});
    EXPECT_TRUE(s.wait_text(".rdp-clipboard", "copied text"))
        << s.text(".rdp-clipboard") << server.log_tail();
    EXPECT_TRUE(s.wait_text(".rdp-clipboard", "on this computer's clipboard"))
        << s.text(".rdp-clipboard");
    EXPECT_TRUE(testing::eventually(
        [&] { return run_capture("xclip -selection clipboard -o 2>/dev/null") == copied; }, kStep,
        100ms));
    const fs::path file = session_file(server, "notes.txt", "notes\n");
    auto files_owner = server.start_in_session(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
         session_file(server, "uris", "file://" + file.string() + "\r\n").string()});
    EXPECT_TRUE(s.wait_value("attr", Json{{"sel", ".rdp-clipboard"}, {"name", "data-kinds"}},
                             [](const Json& v) { return v == "files"; }))
        << s.text(".rdp-clipboard");
    EXPECT_TRUE(s.wait_text(".rdp-clipboard", "copied files"));

    // The server goes away: the view says the session ended and why, and offers to reconnect.
    ASSERT_TRUE(server.restart_xrdp(false)) << server.error();
    ASSERT_TRUE(s.wait_value("attr", Json{{"sel", ".tab[data-kind=rdp]"}, {"name", "data-state"}},
                             [](const Json& v) { return v == "failed" || v == "ended"; }))
        << s.visible();
    const std::string why = s.text(".rdp-status");
    EXPECT_TRUE(why.starts_with("Session failed: ") || why.starts_with("The session ended")) << why;
    EXPECT_TRUE(s.wait_text(".rdp-clipboard", "not shared"));
    ASSERT_TRUE(s.click(".rdp-bar [data-action=reconnect]")) << s.visible();
    ASSERT_TRUE(s.wait_value(
        "attr", Json{{"sel", ".tab[data-kind=rdp]"}, {"name", "data-state"}},
        [](const Json& v) { return v == "live"; }, 90s))
        << s.visible() << server.log_tail();
    EXPECT_TRUE(s.wait_value("attr", Json{{"sel", ".rdp-canvas"}, {"name", "data-frames"}},
                             [&](const Json& v) { return v.is_string(); }))
        << "the new session was not drawn";
    EXPECT_EQ(s.ask("count", "[data-action=reconnect]"), Json(0));
    EXPECT_EQ(s.ask("count", ".tab[data-kind=rdp]"), Json(1));

    ASSERT_TRUE(s.click(".tab[data-kind=rdp] .tab-close"));
    EXPECT_TRUE(s.app().wait_log("=>rdp_stop", kStep)) << s.app().output();
}

}  // namespace
}  // namespace tolvarin::e2e_ui
