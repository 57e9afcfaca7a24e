// "New folder" in the file browser makes the folder on this machine and on the server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

TEST(NewFolder, IsMadeOnBothSides) {
    // Without a Subsystem line sshd turns down an sftp request, and the remote pane would have
    // nothing to list.
    testing::SshLogin login{testing::SshLoginOptions{
        .sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}},
        .private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "files", login.port(), login.user(), "Pr", "key", login.key().private_text);
    // An ASSERT inside add_host returns only from add_host, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=files] [data-action=files]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=sftp]", "live")) << s.visible();

    testing::TempDir local;
    testing::TempDir remote;
    go_to(s, "local-path", local.path().string());
    go_to(s, "remote-path", remote.path().string());
    for (const std::string side : {"local", "remote"}) {
        SCOPED_TRACE(side);
        ASSERT_TRUE(s.click("[data-action=" + side + "-mkdir]"));
        // The trailing newline is the Enter that confirms the dialog; no button is clicked.
        ASSERT_TRUE(s.fill("[data-dialog='New folder'] input[name=name]", "made-" + side + "\n"))
            << s.visible();
        // Waiting for the new row keeps the next pass and the disk checks below from running ahead
        // of the folder's creation.
        ASSERT_TRUE(s.wait_text(".file-pane[data-side=" + side + "] tbody", "made-" + side))
            << s.visible();
    }
    EXPECT_TRUE(fs::is_directory(local.path() / "made-local"));
    // The sshd runs on this machine, so its folder can be checked with a local stat.
    struct stat st{};
    ASSERT_EQ(::stat((remote.path() / "made-remote").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 040755 becomes 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace tolvarin::e2e_ui
