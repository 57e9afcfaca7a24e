// The drives panel of a remote desktop against xrdp with its session manager and chansrv: a
// folder chosen in the panel's folder chooser is shared while the session runs and shows in
// the remote session, one removed there disappears, and one kept for every connection is
// shared at the start of the next session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_session.hpp"

namespace tolvarin::e2e_ui {
namespace {

// Shares `folder` through the panel's chooser: its path typed, then Share.
void share_folder(UiSession& s, const fs::path& folder, bool every_connection) {
    const std::string chooser = "[data-dialog='Share a folder'] ";
    ASSERT_TRUE(s.wait_value("attr", Json{{"sel", "[data-action=drive-add]"}, {"name", "disabled"}},
                             [](const Json& v) { return v.is_null(); }))
        << "the panel takes drives once the session runs";
    ASSERT_TRUE(s.click("[data-action=drive-add]"));
    // Enter opens the folder typed: its sub-folders are listed.
    ASSERT_TRUE(s.fill(chooser + "input[name=path]", folder.string() + "\n")) << s.visible();
    ASSERT_TRUE(s.wait_text(chooser + ".folder-list", "inner")) << s.visible();
    if (every_connection) {
        ASSERT_TRUE(s.click(chooser + "input[name=remember]"));
    }
    ASSERT_TRUE(s.click(chooser + "button[data-value=share]"));
    ASSERT_TRUE(s.wait_value("count", "[data-dialog='Share a folder']",
                             [](const Json& v) { return v == 0; }));
}

std::string row(const fs::path& folder) {
    return ".rdp-drive[data-path='" + folder.string() + "']";
}

TEST(RdpDrivesUi, FoldersAreSharedAndWithdrawnFromThePanel) {
    testing::XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    testing::TempDir base;
    // Every user may enter: the session reaches the folders only through chansrv.
    fs::permissions(base.path(), fs::perms::all);
    const fs::path work = base.path() / "Work";
    const fs::path photos = base.path() / "Photos 2026";
    for (const auto& folder : {work, photos}) {
        fs::create_directories(folder / "inner");
        std::ofstream(folder / (folder.filename().string() + ".txt")) << "x";
    }
    const fs::path drives = server.drives_path();
    const auto in_session = [&](const fs::path& p) {
        return server.run_in_session({"test", "-e", p.string()}).exit_code == 0;
    };
    const auto shows = [&](const fs::path& p) {
        return testing::eventually([&] { return in_session(p); }, 30s, 200ms);
    };
    const auto gone = [&](const fs::path& p) {
        return testing::eventually([&] { return !in_session(p); }, 30s, 200ms);
    };

    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_rdp_host(s, "xdesk", server.port(), server.user());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=xdesk] [data-action=desktop]")) << s.visible();
    ASSERT_TRUE(s.fill("[data-dialog=Password] input[name=secret]", server.password() + "\n"))
        << s.visible();
    ASSERT_TRUE(s.wait_value(
        "attr", Json{{"sel", ".rdp-canvas"}, {"name", "data-size"}},
        [](const Json& v) { return v.is_string(); }, 60s))
        << s.visible() << s.app().output() << server.log_tail();
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error() << server.log_tail();
    EXPECT_EQ(s.ask("count", ".rdp-drive"), Json(0)) << "nothing shared at the first start";

    // Two folders added while the session runs, one of them for every connection.
    share_folder(s, work, true);
    ASSERT_TRUE(wait_state(s, row(work), "shared")) << s.visible() << s.app().output();
    share_folder(s, photos, false);
    ASSERT_TRUE(wait_state(s, row(photos), "shared")) << s.visible() << s.app().output();
    EXPECT_TRUE(s.wait_text(row(work), "at start"));
    EXPECT_TRUE(shows(drives / "Work" / "Work.txt")) << server.log_tail();
    EXPECT_TRUE(shows(drives / "Photos2" / "Photos 2026.txt")) << server.log_tail();

    // Removed from the panel: gone from the session, the other one stays.
    ASSERT_TRUE(s.click(row(photos) + " [data-action=drive-remove]"));
    ASSERT_TRUE(s.wait_value("count", row(photos), [](const Json& v) { return v == 0; }));
    EXPECT_TRUE(gone(drives / "Photos2"));
    EXPECT_TRUE(in_session(drives / "Work" / "Work.txt"));

    // The next session of the host starts with the folder kept for every connection.
    ASSERT_TRUE(s.click(".tab[data-kind=rdp] .tab-close"));
    ASSERT_TRUE(s.app().wait_log("=>rdp_stop", kStep)) << s.app().output();
    ASSERT_TRUE(s.wait_value("count", ".tab[data-kind=rdp]", [](const Json& v) { return v == 0; }));
    ASSERT_TRUE(s.click(".host[data-host=xdesk] [data-action=desktop]")) << s.visible();
    ASSERT_TRUE(wait_state(s, row(work), "shared")) << s.visible() << s.app().output();
    EXPECT_TRUE(s.wait_text(row(work), "at start"));
    EXPECT_EQ(s.ask("count", ".rdp-drive"), Json(1));
    EXPECT_TRUE(shows(drives / "Work" / "Work.txt")) << server.log_tail();
    EXPECT_FALSE(in_session(drives / "Photos2"));
    ASSERT_TRUE(s.click(".tab[data-kind=rdp] .tab-close"));
    EXPECT_TRUE(s.app().wait_log("=>rdp_stop", kStep)) << s.app().output();
}

}  // namespace
}  // namespace tolvarin::e2e_ui
