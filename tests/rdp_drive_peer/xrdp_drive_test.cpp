// Redirected drives against xrdp's own drive redirection: rdp_start names a local folder,
// xrdp-chansrv mounts it through FUSE under ~/thinclient_drives of the test account, and
// commands run as that user in the session work on it. Files go both ways whole, and links in
// the shared folder lead nowhere outside it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_server.hpp"
#include "support/xrdp_session.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::eventually;
using tolvarin::testing::read_file;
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
        (void)app.call("rdp_stop", Json{{"id", "other"}});
        EXPECT_TRUE(app.wait_until([&] { return manager->sessions.empty(); }, 30s));
    }

    // rdp_start's arguments for session `id`.
    Json start_args(const std::string& id, std::uint16_t port, const std::string& user,
                    const std::string& password) {
        const auto frame_ch = app.new_channel_id();
        const auto pointer_ch = app.new_channel_id();
        return Json{{"frameCh", CommandApp::channel_ref(frame_ch)},
                    {"pointerCh", CommandApp::channel_ref(pointer_ch)},
                    {"id", id},
                    {"width", 1024},
                    {"height", 768},
                    {"host", "127.0.0.1"},
                    {"port", port},
                    {"username", user},
                    {"password", password}};
    }

    // Logs on to `server` naming `drives` and waits for the session and chansrv's mount.
    void start_with(XrdpSession& server, const std::vector<fs::path>& drives) {
        Json names = Json::array();
        for (const auto& d : drives) names.push_back(d.string());
        Json arguments = start_args("drives", server.port(), server.user(), server.password());
        arguments["drives"] = names;
        start = app.start("rdp_start", arguments);
        ASSERT_TRUE(app.wait_event("rdp:desktop-size", 1, 60s))
            << (start->answered() ? start->wait(1s).text : "no answer") << server.log_tail();
        ASSERT_TRUE(server.wait_for_session(60s)) << server.error() << server.log_tail();
        ASSERT_TRUE(server.wait_drives_mounted(60s)) << log.text() << server.log_tail();
    }

    // Local effects of a session command, given a moment to land.
    template <class Condition>
    static bool soon(Condition&& condition) {
        return eventually(std::forward<Condition>(condition), 10s, 20ms);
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
    std::optional<tolvarin::shell::testing::PendingCall> start;
};

// Debian's xrdp 0.9.21 chansrv names each share after the announced 8-byte DOS name (the display
// name in the device data goes unused): the folder "share" appears as
// ~/thinclient_drives/share.
TEST_F(XrdpDrives, FilesMoveBothWaysAndNothingEscapes) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    // A local file of 64 MiB + 1 byte, and the files the session moves over, all made before
    // the drive is announced so that no listing cached by chansrv misses them.
    {
        std::ofstream big(share / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            for (std::size_t k = 0; k < block.size(); k += 97) block[k] = static_cast<char>(i + k);
            big << block;
        }
        big << 'x';
    }
    std::ofstream(share / "target.txt") << "old";
    std::ofstream(share / "source.txt") << "new";
    std::ofstream(share / "fresh.txt") << "fresh";
    fs::create_directories(share / "full");
    std::ofstream(share / "full" / "kept.txt") << "kept";
    const std::string big_sum = sha256_of(share / "big.bin");
    const std::string secret_sum = sha256_of(outside / "secret.txt");

    ASSERT_NO_FATAL_FAILURE(start_with(server, {share}));
    const std::string d = (server.drives_path() / "share").string();
    ASSERT_TRUE(eventually([&] { return sh(server, "test -f '" + d + "/big.bin'").exit_code == 0; },
                           60s, 100ms))
        << sh(server, "ls -laR '" + server.drives_path().string() + "'").output;

    // The listing names the links, but chansrv's lookup of them is refused (the client will
    // not follow a link out of the shared folder), so ls -la says so and ends with 1.
    auto la = sh(server, "ls -la '" + d + "'");
    EXPECT_EQ(la.exit_code, 1) << la.output;
    for (const char* name : {"big.bin", "target.txt", "full", "abs_out", "rel_out"})
        EXPECT_NE(la.output.find(name), std::string::npos) << name << "\n" << la.output;
    std::size_t refused = 0;
    for (std::size_t at = la.output.find("cannot access"); at != std::string::npos;
         at = la.output.find("cannot access", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << la.output;
    EXPECT_NE(la.output.find("share/abs_out': Permission denied"), std::string::npos);
    EXPECT_NE(la.output.find("share/rel_out': Permission denied"), std::string::npos);
    auto st = sh(server, "stat -c %s '" + d + "/big.bin'");
    ASSERT_EQ(st.exit_code, 0) << st.output;
    EXPECT_EQ(st.output, "67108865\n");

    auto sum = sh(server, "sha256sum '" + d + "/big.bin'", 300s);
    ASSERT_EQ(sum.exit_code, 0) << sum.output;
    EXPECT_EQ(sum.output.substr(0, 64), big_sum);

    // A session file into the drive, whole.
    auto cp = sh(server,
                 "head -c 3000001 /dev/urandom > ~/from_server.bin && cp ~/from_server.bin '" + d +
                     "/copied.bin' && sha256sum ~/from_server.bin",
                 120s);
    ASSERT_EQ(cp.exit_code, 0) << cp.output;
    const std::string copied_sum = cp.output.substr(0, 64);
    EXPECT_TRUE(soon([&] { return sha256_of(share / "copied.bin") == copied_sum; }))
        << sha256_of(share / "copied.bin") << " != " << copied_sum;

    // mv to a new name and onto an existing file.
    auto mv = sh(server, "mv '" + d + "/copied.bin' '" + d + "/moved.bin'");
    EXPECT_EQ(mv.exit_code, 0) << mv.output;
    EXPECT_TRUE(soon([&] { return fs::exists(share / "moved.bin"); }));
    EXPECT_FALSE(fs::exists(share / "copied.bin"));
    EXPECT_EQ(sha256_of(share / "moved.bin"), copied_sum);
    auto over = sh(server, "mv -f '" + d + "/source.txt' '" + d + "/target.txt'");
    EXPECT_EQ(over.exit_code, 0) << over.output;
    EXPECT_TRUE(soon([&] { return read_file(share / "target.txt") == "new"; }))
        << read_file(share / "target.txt");
    EXPECT_FALSE(fs::exists(share / "source.txt"));

    auto rm = sh(server, "rm '" + d + "/moved.bin' '" + d + "/fresh.txt'");
    EXPECT_EQ(rm.exit_code, 0) << rm.output;
    // Two deletes, each its own request: rm can end before the second reaches the share.
    EXPECT_TRUE(soon([&] { return !fs::exists(share / "moved.bin"); }));
    EXPECT_TRUE(soon([&] { return !fs::exists(share / "fresh.txt"); }));

    auto rmdir = sh(server, "rmdir '" + d + "/full'");
    EXPECT_NE(rmdir.exit_code, 0) << rmdir.output;
    EXPECT_EQ(read_file(share / "full" / "kept.txt"), "kept");

    auto mkdir = sh(server, "mkdir -p '" + d + "/a/b/c' && test -d '" + d + "/a/b/c'");
    EXPECT_EQ(mkdir.exit_code, 0) << mkdir.output;
    EXPECT_TRUE(soon([&] { return fs::is_directory(share / "a" / "b" / "c"); }));

    auto df = sh(server, "df '" + d + "'");
    EXPECT_EQ(df.exit_code, 0) << df.output;

    // The links to outside: neither readable nor writable through the drive.
    for (const char* link : {"abs_out", "rel_out"}) {
        SCOPED_TRACE(link);
        const std::string l = d + "/" + link;
        auto cat = sh(server, "cat '" + l + "/secret.txt'");
        EXPECT_NE(cat.exit_code, 0) << cat.output;
        EXPECT_EQ(cat.output.find("outside"), std::string::npos) << cat.output;
        auto over_secret = sh(server, "echo pwned > '" + l + "/secret.txt'");
        EXPECT_NE(over_secret.exit_code, 0) << over_secret.output;
        auto add = sh(server, "echo pwned > '" + l + "/new.txt'");
        EXPECT_NE(add.exit_code, 0) << add.output;
    }
    EXPECT_EQ(sha256_of(outside / "secret.txt"), secret_sum);
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base.path())) ++beside;
    EXPECT_EQ(beside, 3u) << "nothing new beside the shared folder";  // share, Zweitë, outside

    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "drives"}}).text, "null");
    auto answer = start->wait(30s);
    EXPECT_FALSE(answer.timed_out);
}

// Saving over files that already exist: chansrv opens them for writing with the disposition
// that keeps them (truncating separately for `>`), so an open that ignored the access asked
// for left an emptied file that could not be written.
TEST_F(XrdpDrives, ExistingFilesAreOverwrittenAppendedAndReadBack) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    std::ofstream(share / "over.txt") << "old content that is longer\n";
    std::ofstream(share / "append.txt") << "first\n";
    std::ofstream(share / "both.txt") << "0123456789\n";
    std::ofstream(share / "round.txt") << "before\n";
    ASSERT_NO_FATAL_FAILURE(start_with(server, {share}));
    const std::string d = (server.drives_path() / "share").string();
    ASSERT_TRUE(eventually(
        [&] { return sh(server, "test -f '" + d + "/round.txt'").exit_code == 0; }, 60s, 100ms))
        << sh(server, "ls -laR '" + server.drives_path().string() + "'").output;

    auto over = sh(server, "echo text > '" + d + "/over.txt'");
    EXPECT_EQ(over.exit_code, 0) << over.output;
    EXPECT_TRUE(soon([&] { return read_file(share / "over.txt") == "text\n"; }))
        << '"' << read_file(share / "over.txt") << '"';

    auto append = sh(server, "echo second >> '" + d + "/append.txt'");
    EXPECT_EQ(append.exit_code, 0) << append.output;
    EXPECT_TRUE(soon([&] { return read_file(share / "append.txt") == "first\nsecond\n"; }))
        << '"' << read_file(share / "append.txt") << '"';

    // Read and write through one descriptor, nothing truncated: the first bytes change.
    auto both = sh(server, "exec 3<>'" + d + "/both.txt' && printf AB >&3 && exec 3>&-");
    EXPECT_EQ(both.exit_code, 0) << both.output;
    EXPECT_TRUE(soon([&] { return read_file(share / "both.txt") == "AB23456789\n"; }))
        << '"' << read_file(share / "both.txt") << '"';

    // Written in the session, then read back there and here.
    auto round = sh(server, "printf 'after\\nand more\\n' > '" + d + "/round.txt' && cat '" + d +
                                "/round.txt'");
    EXPECT_EQ(round.exit_code, 0) << round.output;
    EXPECT_EQ(round.output, "after\nand more\n");
    EXPECT_TRUE(soon([&] { return read_file(share / "round.txt") == "after\nand more\n"; }))
        << '"' << read_file(share / "round.txt") << '"';
}

// Drives added and withdrawn while the session runs: a mounted folder appears in the session
// and takes its files, an unmounted one (the one named at start too) disappears, and another
// session of this process has none of it.
TEST_F(XrdpDrives, MountedAndUnmountedWhileTheSessionRuns) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    tolvarin::testing::XrdpServer login_screen;  // a second server: the other session's
    ASSERT_TRUE(login_screen.error().empty()) << login_screen.error();
    const fs::path work = base.path() / "Work";
    fs::create_directories(work);
    std::ofstream(work / "before.txt") << "before";
    std::ofstream(share / "first.txt") << "1";
    ASSERT_NO_FATAL_FAILURE(start_with(server, {share}));
    auto other = app.start("rdp_start", start_args("other", login_screen.port(), "nobody", "x"));
    ASSERT_TRUE(app.wait_event("rdp:desktop-size", 2, 60s)) << login_screen.log_tail();
    const fs::path drives = server.drives_path();
    const auto in_session = [&](const fs::path& p) {
        return sh(server, "test -e '" + p.string() + "'").exit_code == 0;
    };
    ASSERT_TRUE(eventually([&] { return in_session(drives / "share" / "first.txt"); }, 60s, 100ms))
        << sh(server, "ls -laR '" + drives.string() + "'").output;

    auto mounted =
        app.call("rdp_drive_mount", Json{{"id", "drives"}, {"path", work.string()}}, "main", 60s);
    ASSERT_TRUE(mounted.ok) << mounted.text << server.log_tail();
    EXPECT_EQ(mounted.text,
              Json({{"device_id", 2}, {"name", "Work"}, {"path", work.string()}}).dump());
    ASSERT_TRUE(eventually([&] { return in_session(drives / "Work" / "before.txt"); }, 30s, 100ms))
        << sh(server, "ls -laR '" + drives.string() + "'").output << server.log_tail();
    auto wrote = sh(server, "echo from session > '" + (drives / "Work" / "new.txt").string() + "'");
    EXPECT_EQ(wrote.exit_code, 0) << wrote.output;
    EXPECT_TRUE(soon([&] { return read_file(work / "new.txt") == "from session\n"; }));
    // The page hears of each step of each drive, the one named at start included.
    std::vector<std::string> states;
    for (const auto& e : app.events_named("rdp:drive")) {
        const auto payload = Json::parse(e.payload);
        EXPECT_EQ(payload["id"], "drives");
        states.push_back(std::to_string(payload["deviceId"].get<int>()) + " " +
                         payload["state"].get<std::string>() + " " +
                         payload["path"].get<std::string>());
    }
    EXPECT_EQ(states, (std::vector<std::string>{
                          "1 waiting " + share.string(), "1 shared " + share.string(),
                          "2 waiting " + work.string(), "2 shared " + work.string()}));

    // The other session knows nothing of the drive, and runs on.
    EXPECT_EQ(app.call("rdp_drive_unmount", Json{{"id", "other"}, {"deviceId", 2}}).text,
              R"({"code":"not-found","message":"Resource not found: drive device_id=2"})");
    EXPECT_FALSE(other.answered());

    EXPECT_EQ(
        app.call("rdp_drive_unmount", Json{{"id", "drives"}, {"deviceId", 2}}, "main", 60s).text,
        "null");
    EXPECT_TRUE(eventually([&] { return !in_session(drives / "Work"); }, 30s, 100ms))
        << sh(server, "ls -la '" + drives.string() + "'").output;
    EXPECT_TRUE(in_session(drives / "share" / "first.txt")) << "the other drive stays";
    for (const int device : {2, 77}) {
        EXPECT_EQ(app.call("rdp_drive_unmount", Json{{"id", "drives"}, {"deviceId", device}}).text,
                  R"({"code":"not-found","message":"Resource not found: drive device_id=)" +
                      std::to_string(device) + "\"}");
    }

    // The drive named at start goes the same way; a folder mounted again gets a new id.
    EXPECT_EQ(
        app.call("rdp_drive_unmount", Json{{"id", "drives"}, {"deviceId", 1}}, "main", 60s).text,
        "null");
    EXPECT_TRUE(eventually([&] { return !in_session(drives / "share"); }, 30s, 100ms))
        << sh(server, "ls -la '" + drives.string() + "'").output;
    auto again =
        app.call("rdp_drive_mount", Json{{"id", "drives"}, {"path", work.string()}}, "main", 60s);
    EXPECT_EQ(again.text,
              Json({{"device_id", 3}, {"name", "Work"}, {"path", work.string()}}).dump());
    EXPECT_TRUE(eventually([&] { return in_session(drives / "Work" / "new.txt"); }, 30s, 100ms))
        << sh(server, "ls -laR '" + drives.string() + "'").output;
    EXPECT_FALSE(other.answered());
}

// Each drive shows under a name of its own: the short name is made from the drive's name, so
// chansrv gives each its own folder, which holds that drive's files.
TEST_F(XrdpDrives, DrivesShowAsFoldersNamedAfterThem) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    const fs::path work = base.path() / "Work";
    const fs::path photos = base.path() / "Photos 2026";
    fs::create_directories(work);
    fs::create_directories(photos);
    std::ofstream(work / "work.txt") << "w";
    std::ofstream(photos / "photo.txt") << "p";
    std::ofstream(second / "second.txt") << "2";
    ASSERT_NO_FATAL_FAILURE(start_with(server, {work, photos, second}));
    const fs::path drives = server.drives_path();
    ASSERT_TRUE(eventually(
        [&] {
            return sh(server, "test -f '" + (drives / "Zweit" / "second.txt").string() + "'")
                       .exit_code == 0;
        },
        60s, 100ms))
        << sh(server, "ls -laR '" + drives.string() + "'").output;
    auto ls = sh(server, "cd '" + drives.string() + "' && ls -1 . Work Photos2 Zweit");
    ASSERT_EQ(ls.exit_code, 0) << ls.output;
    EXPECT_EQ(ls.output,
              ".:\nPhotos2\nWork\nZweit\n\nPhotos2:\nphoto.txt\n\nWork:\nwork.txt\n\n"
              "Zweit:\nsecond.txt\n");
}

}  // namespace
