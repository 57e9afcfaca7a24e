// The web interface as a user meets it, in the real executable under the test's display:
// the shipped page typed into with real keys, and the served page clicked and typed into at
// the positions its driver reports, against real SSH servers and a real agent tool.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/async_ssh_server.hpp"
#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/child_process.hpp"
#include "support/delay_relay.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/peer_process.hpp"
#include "support/shadow_server.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

TEST(ShippedPage, RealKeysOpenALocalShellThatRunsWhatIsTyped) {
    UiSession s(false);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    const fs::path out = s.root() / "typed.txt";
    // The page's last call at start-up: from here on it takes keys.
    ASSERT_TRUE(s.app().wait_log("=>open_path_pending", kStep)) << s.app().output();
    // Focus the page, open a local shell with the terminal shortcut and type into it.
    ASSERT_TRUE(s.click_window({600, 300}));
    ASSERT_TRUE(press_key("t", true, true));
    ASSERT_TRUE(s.app().wait_log("ready marker sent", kStep))
        << s.app().output() << testing::read_file(s.app().log_file());
    // This page reports nothing back: a line whose file does not appear is erased (Control-U)
    // and typed again, as a user would on a busy machine.
    bool written = false;
    for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
        ASSERT_TRUE(press_key("u", true, false));
        ASSERT_TRUE(type_text("echo ok > " + out.string() + "\n"));
        written = testing::eventually([&] { return testing::read_file(out) == "ok\n"; },
                                      kRetypeAfter, 50ms);
    }
    EXPECT_TRUE(written) << s.app().output();
}

class SshUi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(s.problem(), "");
        ASSERT_TRUE(login.started());
        ASSERT_TRUE(s.start_app()) << s.app().output();
    }
    std::string fingerprint() { return fingerprint_of(files.path(), login.sshd().host_key()); }
    fs::path known_hosts() { return s.home() / ".ssh" / "known_hosts"; }

    testing::SshLogin login{testing::SshLoginOptions{
        .sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}},
        .private_home = false}};
    UiSession s{true};
    testing::TempDir files;
};

TEST_F(SshUi, AHostIsKeptAcrossARestartAndItsTerminalAndFilesWork) {
    ShotOnFailure shot{s};
    add_host(s, "box", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.start_app()) << s.app().output();
    ASSERT_TRUE(s.wait_text("#host-list", "box")) << "the saved host is gone after a restart";

    // The first connection asks about the unknown host key and shows its fingerprint.
    ASSERT_TRUE(s.click(".host[data-host=box] [data-action=terminal]"));
    const std::string dialog = "[data-dialog='Unknown host key'] ";
    ASSERT_TRUE(s.wait_text(dialog + "[data-field=fingerprint]", fingerprint())) << s.visible();
    ASSERT_TRUE(s.click(dialog + "button[data-value=accept-always]"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();
    const std::string entry = "[127.0.0.1]:" + std::to_string(login.port());
    EXPECT_NE(run_capture("ssh-keygen -F '" + entry + "' -f " + known_hosts().string()), "");

    // Output reaches xterm whole; the count on screen is the shell's, not the typed line's.
    ASSERT_TRUE(s.run_in_terminal("printf 'x%.0s' $(seq $((100000*2))) | wc -c"));
    EXPECT_TRUE(s.wait_screen("200000")) << s.screen();
    // 20 MiB, twice the native side's window of unacknowledged output: it ends only when the
    // page acknowledges what xterm has parsed.
    const fs::path lines = files.path() / "lines.txt";
    ASSERT_EQ(std::system(("head -c 15728640 /dev/urandom | base64 > " + lines.string()).c_str()),
              0);
    ASSERT_TRUE(s.run_in_terminal("cat " + lines.string() + "; echo end-$((20+1))"));
    // xterm parses all of it first: on a busy machine that took longer than one step.
    EXPECT_TRUE(s.wait_screen("end-21", kBulkOutput)) << s.screen();
    // A smaller window gives the remote side a smaller terminal.
    ASSERT_TRUE(s.run_in_terminal("clear; stty size"));
    const auto size_shown = [&] {
        std::string shown;
        (void)s.wait_value("screen", nullptr, [&](const Json& rows) {
            for (const auto& row : rows) {
                const std::string text = row.get<std::string>();
                if (!text.empty() && text.find_first_not_of("0123456789 ") == std::string::npos &&
                    text.find(' ') != std::string::npos) {
                    shown = text;
                    return true;
                }
            }
            return false;
        });
        return shown;
    };
    const std::string before = size_shown();
    ASSERT_NE(before, "") << s.screen();
    ASSERT_TRUE(resize_window(s.app().pid(), 760, 520));
    ASSERT_TRUE(testing::eventually(
        [&] {
            if (!s.run_in_terminal("clear; stty size")) return false;
            const std::string after = size_shown();
            return !after.empty() && after != before;
        },
        kStep, 500ms))
        << "stty size stayed " << before;

    // The file browser lists a remote folder and uploads a file whole.
    const fs::path remote = files.path() / "remote";
    const fs::path local = files.path() / "local";
    fs::create_directories(remote);
    fs::create_directories(local);
    std::ofstream(remote / "listed.txt") << "hello\n";
    {
        std::mt19937_64 random(7);
        std::ofstream big(local / "big.bin", std::ios::binary);
        std::string chunk(1 << 20, '\0');
        for (int i = 0; i < 20; ++i) {
            for (auto& c : chunk) c = static_cast<char>(random());
            big << chunk;
        }
    }
    ASSERT_TRUE(s.click(".host[data-host=box] [data-action=files]"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=sftp]", "live")) << s.visible();
    go_to(s, "remote-path", remote.string());
    ASSERT_TRUE(s.wait_text(".file-pane[data-side=remote] tbody", "listed.txt")) << s.visible();
    go_to(s, "local-path", local.string());
    ASSERT_TRUE(s.click(".file-pane[data-side=local] tr[data-name='big.bin']"));
    ASSERT_TRUE(s.click("[data-action=upload]"));
    ASSERT_TRUE(wait_state(s, ".transfer[data-transfer='big.bin']", "finished"))
        << s.text("#transfers");
    EXPECT_EQ(s.text(".transfer[data-transfer='big.bin'] .transfer-state"), "100%");
    EXPECT_EQ(run_capture("sha256sum < " + (remote / "big.bin").string()),
              run_capture("sha256sum < " + (local / "big.bin").string()));

    // The finished upload lists the remote folder again, and big.bin takes the row that
    // listed.txt had: a click aimed before that lands on big.bin.
    ASSERT_TRUE(s.wait_value("count",
                             ".file-pane[data-side=remote] .file-list[data-state=ready] "
                             "tr[data-name='big.bin']",
                             [](const Json& v) { return v == 1; }))
        << s.visible();
    ASSERT_TRUE(s.click(".file-pane[data-side=remote] tr[data-name='listed.txt']"));
    ASSERT_TRUE(s.wait_value("count", ".file-pane[data-side=remote] tr.selected",
                             [](const Json& v) { return v == 1; }));
    EXPECT_EQ(s.ask("count", ".file-pane[data-side=remote] tr.selected[data-name='listed.txt']"),
              Json(1));
    ASSERT_TRUE(s.click("[data-action=download]"));
    ASSERT_TRUE(wait_state(s, ".transfer[data-transfer='listed.txt']", "finished")) << s.visible();
    EXPECT_EQ(testing::read_file(local / "listed.txt"), "hello\n");
    EXPECT_TRUE(s.wait_text(".file-pane[data-side=local] tbody", "listed.txt"));
}

TEST_F(SshUi, ASlowTransferIsCancelledAndQuittingDuringOneAsksFirst) {
    ShotOnFailure shot{s};
    // Every chunk waits a round trip of 300 ms: 40 MiB take far longer than the test waits.
    testing::DelayRelay relay(login.port(), 300ms);
    ASSERT_TRUE(relay.started());
    const fs::path local = files.path() / "local";
    fs::create_directories(local);
    ASSERT_EQ(
        std::system(("head -c 41943040 /dev/urandom > " + (local / "slow.bin").string()).c_str()),
        0);
    add_host(s, "slow", relay.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=slow] [data-action=files]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=sftp]", "live")) << s.visible();
    go_to(s, "remote-path", files.path().string());
    go_to(s, "local-path", local.string());

    const std::string row = ".transfer[data-transfer='slow.bin']";
    ASSERT_TRUE(s.click(".file-pane[data-side=local] tr[data-name='slow.bin']"));
    ASSERT_TRUE(s.click("[data-action=upload]"));
    ASSERT_TRUE(s.wait_text(row + " .transfer-state", "%")) << s.visible();
    ASSERT_TRUE(s.click(row + " [data-action=cancel-transfer]"));
    ASSERT_TRUE(wait_state(s, row, "stopped")) << s.visible();
    EXPECT_EQ(s.text(row + " .transfer-state"), "Stopped");

    // A second upload runs while the application is asked to quit: the page asks first.
    ASSERT_TRUE(s.click("[data-action=upload]"));
    ASSERT_TRUE(wait_state(s, row, "running"));
    ASSERT_EQ(::kill(s.app().pid(), SIGTERM), 0);
    const std::string quit = "[data-dialog='Quit Tolvarin?'] ";
    ASSERT_TRUE(s.wait_text(quit, "1 transfer is still running")) << s.visible();
    EXPECT_TRUE(s.app().running());
    ASSERT_TRUE(s.click(quit + "button[data-value=quit]"));
    EXPECT_TRUE(testing::eventually([&] { return !s.app().running(); }, kStep, 50ms));
}

TEST_F(SshUi, AChangedHostKeyWarnsAndEnterRejectsIt) {
    ShotOnFailure shot{s};
    // known_hosts holds another key for this server.
    const auto other = testing::make_user_key(files.path(), "other", "ed25519");
    fs::create_directories(known_hosts().parent_path());
    std::ofstream(known_hosts()) << "[127.0.0.1]:" << login.port() << " " << other.public_line
                                 << "\n";
    add_host(s, "moved", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=moved] [data-action=terminal]")) << s.visible();
    const std::string dialog = ".dialog.warning[data-dialog='Host key changed'] ";
    ASSERT_TRUE(s.wait_text(dialog + "[data-field=hostKeyStatus]", "mismatch")) << s.visible();
    // The default answer of the warning is to reject.
    ASSERT_TRUE(type_text("\n"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "failed")) << s.visible();
    // The failure says what happened: the key was rejected, named with its host.
    EXPECT_TRUE(s.wait_text("#notices .notice.error", "Connection failed: The host key of moved"))
        << s.visible();
    EXPECT_TRUE(s.wait_text("#notices .notice.error", "was rejected")) << s.visible();
    EXPECT_EQ(s.visible().find("Unknown server key"), std::string::npos) << s.visible();
    EXPECT_EQ(testing::read_file(known_hosts()).find(login.sshd().host_key()), std::string::npos);
}

TEST(ApprovalUi, AnAgentInALocalTerminalGetsTheActionClicked) {
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    testing::TempDir files;
    const fs::path answer = files.path() / "answer.txt";
    const fs::path script = files.path() / "agent.sh";
    std::ofstream(script) << "/usr/bin/python3 " << TOLVARIN_SOURCE_DIR
                          << "/tests/agent_host/agent_client.py action_request --request-id r1"
                             " --route-id route-1 --expires-in 60000 --payload "
                             "'{\"title\":\"Delete the build folder?\",\"availableActions\":"
                             "[{\"actionId\":\"allow\",\"label\":\"Allow\"},"
                             "{\"actionId\":\"deny\",\"label\":\"Deny\"}]}' > "
                          << answer.string() << "\n";
    ASSERT_TRUE(s.click("#local-terminal"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=local]", "live")) << s.visible();
    ASSERT_TRUE(s.run_in_terminal("sh " + script.string()));
    ASSERT_TRUE(s.wait_text("#approvals .approval", "Delete the build folder?")) << s.visible();
    ASSERT_TRUE(s.click("#approvals [data-action-id=allow]"));
    EXPECT_TRUE(file_has(answer, R"({"outcome":"action","action_id":"allow"})"))
        << testing::read_file(answer);
    EXPECT_TRUE(testing::eventually(
        [&] { return s.ask("count", "#approvals .approval") == Json(0); }, kStep, 50ms));
}

TEST(OpenPathUi, ASecondLaunchWithADirectoryOpensALocalShellThere) {
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    testing::TempDir project;
    EXPECT_EQ(s.launch_again({"pty", "--cwd", project.path().string()}), 0);
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=local]", "live")) << s.visible();
    const fs::path out = project.path() / "where.txt";
    ASSERT_TRUE(s.run_in_terminal("pwd > " + out.string()));
    EXPECT_TRUE(file_has(out, project.path().string() + "\n"));
}

TEST(SignInUi, KeyboardQuestionsAndAChosenPasswordAreAnsweredInDialogs) {
    AsyncSshServer server;
    ASSERT_TRUE(server.started()) << "the asyncssh server does not start (python3-asyncssh)";
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();

    struct Case {
        const char* name;
        const char* auth_keys;
        const char* auth_value;
    };
    for (const Case c : {Case{"kbd", "K", "keyboard-interactive"}, Case{"ask", "As", "ask"}}) {
        SCOPED_TRACE(c.name);
        add_host(s, c.name, server.port(), "alice", c.auth_keys, c.auth_value);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(s.click(std::string(".host[data-host=") + c.name + "] [data-action=terminal]"));
        if (std::string(c.name) == "kbd") {
            // The server is new: this run saves its key, the next case finds it known.
            ASSERT_TRUE(
                s.click("[data-dialog='Unknown host key'] button[data-value=accept-always]"))
                << s.visible();
            const std::string dialog = "[data-dialog='Sign in to 127.0.0.1'] ";
            ASSERT_TRUE(s.wait_text(dialog, "Password:")) << s.visible();
            ASSERT_TRUE(s.wait_text(dialog, "Code:"));
            ASSERT_EQ(s.ask("attr", Json{{"sel", dialog + "input[name=r0]"}, {"name", "type"}}),
                      Json("password"));
            ASSERT_EQ(s.ask("attr", Json{{"sel", dialog + "input[name=r1]"}, {"name", "type"}}),
                      Json("text"));
            ASSERT_TRUE(s.fill(dialog + "input[name=r0]", "pw1"));
            ASSERT_TRUE(s.fill(dialog + "input[name=r1]", "42\n"));
        } else {
            const std::string choose = "[data-dialog='Choose how to sign in'] ";
            ASSERT_TRUE(s.wait_text(choose, "password")) << s.visible();
            ASSERT_TRUE(s.click(choose + "button[data-value=ok]"));
            ASSERT_TRUE(s.fill("[data-dialog=Password] input[name=secret]", "pw1\n"))
                << s.visible();
        }
        // The session prints its word and ends; the tab says so.
        ASSERT_TRUE(s.wait_screen("ok")) << s.screen();
        ASSERT_TRUE(wait_state(s, ".tab.active", "ended")) << s.visible();
        ASSERT_TRUE(s.click(".tab.active .tab-close"));
    }
}

// A remote desktop: FreeRDP's shadow server shares a private X display on which an xterm runs
// `cat` into a file. The view paints the desktop, keys typed into it reach that program, and
// closing the tab ends the session.
TEST(RdpUi, ADesktopIsPaintedAndItsKeysReachTheRemoteProgram) {
    testing::ShadowServer shadow;
    ASSERT_EQ(shadow.error(), "") << shadow.log_tail();
    testing::TempDir work;
    const fs::path typed = work.path() / "typed.txt";
    // The xterm covers the display, so the pointer is over it wherever the view is clicked (with
    // no window manager there, the focus follows the pointer).
    testing::ChildProcess xterm(testing::ChildOptions{
        .argv = {"xterm", "-display", shadow.display(), "-geometry", "300x100+0+0", "-e", "sh",
                 "-c", "exec cat > '" + typed.string() + "'"},
        .output = work.path() / "xterm.txt"});
    ASSERT_TRUE(xterm.started()) << "xterm does not start (Debian package xterm): "
                                 << xterm.error();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(typed); }, kStep, 50ms));

    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    const std::string dialog = "[data-dialog='Add host'] ";
    ASSERT_TRUE(s.click("#add-host"));
    // The protocol list has the focus when the dialog opens; typing picks its entry.
    ASSERT_TRUE(s.wait_focus(dialog + "select[name=protocol]")) << s.visible();
    bool picked = false;
    for (int attempt = 0; attempt < kAttempts && !picked; ++attempt) {
        ASSERT_TRUE(type_text("R"));
        picked = s.wait_value(
                      "value", dialog + "select[name=protocol]",
                      [](const Json& v) { return v == "rdp"; }, kRetypeAfter)
                     .has_value();
    }
    ASSERT_TRUE(picked);
    ASSERT_TRUE(s.fill(dialog + "input[name=name]", "desk"));
    ASSERT_TRUE(s.fill(dialog + "input[name=host]", "127.0.0.1"));
    ASSERT_TRUE(s.fill(dialog + "input[name=port]", std::to_string(shadow.port())));
    ASSERT_TRUE(s.fill(dialog + "input[name=user]", "tester"));
    ASSERT_TRUE(s.click(dialog + "button[data-value=save]"));
    ASSERT_TRUE(s.wait_text("#host-list", "desk")) << s.visible();

    ASSERT_TRUE(s.click(".host[data-host=desk] [data-action=desktop]")) << s.visible();
    ASSERT_TRUE(s.fill("[data-dialog=Password] input[name=secret]", "Sh4dow-pw\n")) << s.visible();
    // The granted size arrives first, then painted batches.
    const auto size = s.wait_value("attr", Json{{"sel", ".rdp-canvas"}, {"name", "data-size"}},
                                   [](const Json& v) { return v.is_string(); });
    ASSERT_TRUE(size) << s.visible() << s.app().output();
    ASSERT_TRUE(s.wait_value("attr", Json{{"sel", ".rdp-canvas"}, {"name", "data-frames"}},
                             [](const Json& v) { return v.is_string(); }))
        << s.app().output();

    // A click moves the remote pointer over the xterm and gives the view the keys.
    bool arrived = false;
    for (int attempt = 0; attempt < kAttempts && !arrived; ++attempt) {
        ASSERT_TRUE(s.click_to_focus(".rdp-canvas"));
        ASSERT_TRUE(type_text("hello\n"));
        arrived = testing::eventually(
            [&] { return testing::read_file(typed).find("hello\n") != std::string::npos; },
            kRetypeAfter, 50ms);
    }
    EXPECT_TRUE(arrived) << testing::read_file(typed) << shadow.log_tail();

    // Closing the tab stops the session; the native side answers the start call.
    ASSERT_TRUE(s.click(".tab[data-kind=rdp] .tab-close"));
    EXPECT_TRUE(s.app().wait_log("=>rdp_stop", kStep)) << s.app().output();
}

}  // namespace
}  // namespace tolvarin::e2e_ui
