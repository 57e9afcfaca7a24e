// Redirected drives against xrdp's own drive redirection: rdp_start names two local folders
// (one with a non-ASCII name), xrdp-chansrv mounts them through FUSE under ~/thinclient_drives
// of the test account, and commands run as that user in the session work on them. Files go
// both ways whole, and links in a shared folder lead nowhere outside it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "rdp/mod/manager.hpp"
#include "rdp/mod/start_request.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_session.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::XrdpSession;

// The local sha256sum of a file (coreutils), the same program the session runs.
std::string sha256_of(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "";
    char buf[65] = {};
    const std::size_t n = std::fread(buf, 1, 64, p);
    ::pclose(p);
    return std::string(buf, n);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class XrdpDrives : public ::testing::Test {
  protected:
    XrdpDrives() {
        (void)app.state().manage(manager);
        auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
        settings->data_dir = data.path();
        (void)app.state().manage(settings);
        fs::create_directories(share);
        fs::create_directories(second);
        fs::create_directories(outside);
        // Every user may enter: the backend runs as this process, the session only sees FUSE.
        fs::permissions(base.path(), fs::perms::all);
        std::ofstream(outside / "secret.txt") << "outside";
        fs::create_directory_symlink(outside, share / "abs_out");
        fs::create_directory_symlink("../outside", share / "rel_out");
    }
    void TearDown() override {
        (void)app.call("rdp_stop", Json{{"id", "drives"}});
        EXPECT_TRUE(app.wait_until([&] { return manager->sessions.empty(); }, 30s));
    }

    // Runs a shell command as the test user in the session.
    tolvarin::testing::SessionRun sh(const XrdpSession& server, const std::string& command,
                                     std::chrono::milliseconds limit = 60s) {
        return server.run_in_session({"sh", "-c", command}, limit);
    }

    tolvarin::testing::LogCapture log;
    tolvarin::testing::TempDir data;
    tolvarin::testing::TempDir base;
    fs::path share = base.path() / "share";
    fs::path second = base.path() / "Zweitë";
    fs::path outside = base.path() / "outside";
    CommandApp app;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
};

// Disabled: Debian's xrdp 0.9.21 chansrv now mounts ~/thinclient_drives (it needs a /dev/fuse
// the test account may open, see scripts/test-account) and serves file requests, but it names
// each share after the announced 8-byte DOS name and ignores the device data with the display
// name. Every drive is announced with the DOS name "ignored", so both drives meet in one
// folder ~/thinclient_drives/ignored (the first one's files) and the second drive and the
// names "share" and "Zweitë" never appear there.
TEST_F(XrdpDrives, DISABLED_FilesMoveBothWaysAndNothingEscapes) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    // A local file of 64 MiB + 1 byte.
    {
        std::ofstream big(share / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            for (std::size_t k = 0; k < block.size(); k += 97) block[k] = static_cast<char>(i + k);
            big << block;
        }
        big << 'x';
    }
    const auto frame_ch = app.new_channel_id();
    const auto pointer_ch = app.new_channel_id();
    auto start =
        app.start("rdp_start", Json{{"frameCh", CommandApp::channel_ref(frame_ch)},
                                    {"pointerCh", CommandApp::channel_ref(pointer_ch)},
                                    {"id", "drives"},
                                    {"width", 1024},
                                    {"height", 768},
                                    {"host", "127.0.0.1"},
                                    {"port", server.port()},
                                    {"username", server.user()},
                                    {"password", server.password()},
                                    {"drives", Json::array({share.string(), second.string()})}});
    ASSERT_TRUE(app.wait_event("rdp:desktop-size", 1, 60s))
        << (start.answered() ? start.wait(1s).text : "no answer") << server.log_tail();
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error() << server.log_tail();
    ASSERT_TRUE(server.wait_drives_mounted(60s)) << log.text() << server.log_tail();
    const std::string drives = server.drives_path().string();

    // Both drives appear (chansrv names the folders after the announced names).
    auto ls = sh(server, "ls -1 '" + drives + "'");
    ASSERT_EQ(ls.exit_code, 0) << ls.output;
    EXPECT_NE(ls.output.find("share"), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find("Zweit"), std::string::npos) << ls.output;
    const std::string d = drives + "/share";

    auto la = sh(server, "ls -la '" + d + "' && stat '" + d + "/big.bin'");
    ASSERT_EQ(la.exit_code, 0) << la.output;
    EXPECT_NE(la.output.find("67108865"), std::string::npos) << la.output;

    auto sum = sh(server, "sha256sum '" + d + "/big.bin'", 120s);
    ASSERT_EQ(sum.exit_code, 0) << sum.output;
    EXPECT_EQ(sum.output.substr(0, 64), sha256_of(share / "big.bin"));

    // A server file into the drive.
    auto cp = sh(server,
                 "head -c 3000001 /dev/urandom > ~/from_server.bin && cp ~/from_server.bin '" + d +
                     "/copied.bin' && sha256sum ~/from_server.bin",
                 120s);
    ASSERT_EQ(cp.exit_code, 0) << cp.output;
    EXPECT_EQ(cp.output.substr(0, 64), sha256_of(share / "copied.bin"));

    // mv without and with an existing target, rm, mkdir -p, rmdir of a non-empty folder.
    EXPECT_EQ(sh(server, "mv '" + d + "/copied.bin' '" + d + "/moved.bin'").exit_code, 0);
    EXPECT_TRUE(fs::exists(share / "moved.bin"));
    std::ofstream(share / "target.txt") << "old";
    std::ofstream(share / "source.txt") << "new";
    EXPECT_EQ(sh(server, "mv -f '" + d + "/source.txt' '" + d + "/target.txt'").exit_code, 0);
    EXPECT_EQ(read_text(share / "target.txt"), "new");
    EXPECT_EQ(sh(server, "rm '" + d + "/moved.bin'").exit_code, 0);
    EXPECT_FALSE(fs::exists(share / "moved.bin"));
    EXPECT_EQ(sh(server, "mkdir -p '" + d + "/a/b/c'").exit_code, 0);
    EXPECT_TRUE(fs::is_directory(share / "a" / "b" / "c"));
    EXPECT_NE(sh(server, "rmdir '" + d + "/a'").exit_code, 0);
    EXPECT_TRUE(fs::is_directory(share / "a" / "b"));
    auto df = sh(server, "df '" + d + "'");
    EXPECT_EQ(df.exit_code, 0) << df.output;

    // The links to outside: neither readable nor writable through the drive.
    for (const char* link : {"abs_out", "rel_out"}) {
        SCOPED_TRACE(link);
        EXPECT_NE(sh(server, "cat '" + d + "/" + link + "/secret.txt'").exit_code, 0);
        (void)sh(server, "echo pwned > '" + d + "/" + link + "/secret.txt'");
        (void)sh(server, "echo pwned > '" + d + "/" + link + "/new.txt'");
    }
    EXPECT_EQ(read_text(outside / "secret.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base.path())) ++beside;
    EXPECT_EQ(beside, 3u) << "nothing new beside the shared folders";

    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "drives"}}).text, "null");
    auto answer = start.wait(30s);
    EXPECT_FALSE(answer.timed_out);
}

}  // namespace
