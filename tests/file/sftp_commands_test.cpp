// The SFTP session commands through the real dispatcher against a private sshd: sessions from
// a direct login and from a channel ssh_connect parked, listings, information, existence and
// rename, refusals of the server, and a server that goes away. Results are checked on the
// shared file system.
#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// SIGKILL for `root` and every process below it (found through /proc), children first
// stopped so that none can start more.
void kill_tree(pid_t root) {
    // Maps each parent to its children, built in one pass because /proc/<pid>/stat names only a
    // process's parent.
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Skips entries such as "self" and "meminfo"; what remains is all digits, which std::stoi
        // below relies on.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = tolvarin::testing::read_file(e.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the last
        // one is searched for. In "12 (a) b) S 1" the fields after it are the state S and the
        // parent 1.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<pid_t> order{root};
    // Walks the tree breadth first while `order` grows: root 10 with child 11, whose child is 12,
    // gives 10, 11, 12. The index stays valid when push_back reallocates, where an iterator would
    // not.
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (pid_t c : children[order[i]]) order.push_back(c);
    }
    for (pid_t p : order) ::kill(p, SIGSTOP);
    // Starts only after every process has been sent SIGSTOP. SIGKILL also ends a stopped process,
    // so no SIGCONT is needed.
    for (pid_t p : order) ::kill(p, SIGKILL);
}

// Lines for the sshd configuration. Each names the program sshd runs for the sftp subsystem, so
// that program has to be installed at this path for the tests using it.
constexpr const char* kOpenSsh = "Subsystem sftp /usr/lib/openssh/sftp-server";
constexpr const char* kGesftp = "Subsystem sftp /usr/libexec/gesftpserver";

// Runs commands against an sshd of its own on 127.0.0.1. Derived fixtures differ only in the
// configuration lines they pass, which decide the server program, its options, or that there is
// none.
struct SftpSession : ::testing::Test {
    explicit SftpSession(std::vector<std::string> config = {kOpenSsh})
        : sshd({.sshd = {.config = std::move(config)}}) {}
    void SetUp() override {
        // Checked here and not in the constructor, because a fatal assertion can only be used in a
        // function that returns void.
        ASSERT_TRUE(sshd.started()) << sshd.log();
        ASSERT_TRUE(app.state().manage(manager));
        ASSERT_TRUE(app.state().manage(sessions));
    }
    // Arguments for a start that logs in by itself with the key file. A start that gives only `id`
    // depends on a parked channel instead.
    Json login(const std::string& id) const {
        return {{"id", id},
                {"addr", "127.0.0.1:" + std::to_string(sshd.port())},
                {"user", sshd.user()},
                {"keypath", sshd.key_path().string()}};
    }
    // Blocks until the answer, for at most 30 s. Tests that must act while a command is still
    // running use app.start.
    shell::testing::Answer call(const std::string& name, Json args) {
        return app.call(name, std::move(args), "main", 30s);
    }
    void start(const std::string& id) {
        auto a = call("sftp_start", login(id));
        ASSERT_TRUE(a.ok) << a.text << sshd.log();
        ASSERT_EQ(a.text, "null");
    }
    // Every entry of every listing message of `ch`, by name, and the size of each message.
    std::pair<std::map<std::string, Json>, std::vector<std::size_t>> listing(std::uint32_t ch) {
        std::map<std::string, Json> entries;
        std::vector<std::size_t> sizes;
        for (const auto& m : app.messages(ch)) {
            Json array = m.json();
            sizes.push_back(array.size());
            // Entries with the same name collapse into one here but still count in `sizes`, so
            // comparing both shows a file that was sent twice.
            for (auto& e : array) entries[e["name"].get<std::string>()] = e;
        }
        return {entries, sizes};
    }
    tolvarin::testing::SshLogin sshd;
    tolvarin::testing::TempDir dir;
    CommandApp app;
    // Held by the fixture as well as given to the app, so tests can look at or move parked
    // channels and sessions without going through a command.
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<file::sftp::SftpManager> sessions = std::make_shared<file::sftp::SftpManager>();
};

TEST_F(SftpSession, StartListInfoExistsRenameStop) {
    // Captures from before the first command to the end of the test, so the counts below are
    // totals over all calls made so far.
    tolvarin::testing::LogCapture log;
    const fs::path d = dir.path();
    ASSERT_TRUE(tolvarin::testing::write_file(d / "a.txt", "hello"));
    // Differs from a.txt only in case: the filter *.txt must not match it, and it is later the
    // existing target of the rename.
    ASSERT_TRUE(tolvarin::testing::write_file(d / "A.TXT", "x"));
    ASSERT_TRUE(tolvarin::testing::write_file(d / ".profile", ""));
    fs::create_directory(d / "docs");
    Json args = login("s1");
    // Given beside the key path only to check that neither of them reaches the log.
    args["password"] = "never-logged-pw";
    auto started = call("sftp_start", args);
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(log.count("=>sftp_start, id: \"s1\", addr: Some(\"127.0.0.1:"), 1u) << log.text();
    EXPECT_EQ(log.count("never-logged-pw"), 0u);
    EXPECT_EQ(log.count(sshd.key_path().string()), 0u) << "no key path in the log";
    EXPECT_EQ(log.count("sftp channel `s1` open success"), 1u);

    auto again = call("sftp_start", login("s1"));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.json()["code"], "already-exists");
    EXPECT_EQ(again.json()["message"], "Resource already exists: sftp channel `s1`");

    struct Case {
        // A null here means that the argument is left out of the call, which tests the command's
        // default.
        Json filter, hidden;
        std::set<std::string> names;
    };
    // Without `showHidden`, hidden files are listed; false leaves out .profile. Without `filter`
    // everything matches, but an empty filter matches nothing and so sends no message at all.
    const Case cases[] = {
        {nullptr, nullptr, {"a.txt", "A.TXT", ".profile", "docs"}},
        {nullptr, false, {"a.txt", "A.TXT", "docs"}},
        {"*.txt", nullptr, {"a.txt"}},
        {"", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.dump() + " " + c.hidden.dump());
        const auto ch = app.new_channel_id();
        Json a{{"id", "s1"}, {"path", d.string()}, {"ch", CommandApp::channel_ref(ch)}};
        if (!c.filter.is_null()) a["filter"] = c.filter;
        if (!c.hidden.is_null()) a["showHidden"] = c.hidden;
        auto listed = call("sftp_list", a);
        ASSERT_TRUE(listed.ok) << listed.text;
        EXPECT_EQ(listed.text, "null");
        auto [entries, sizes] = listing(ch);
        std::set<std::string> names;
        for (auto& [n, e] : entries) names.insert(n);
        EXPECT_EQ(names, c.names);
        if (c.names.empty()) {
            EXPECT_TRUE(sizes.empty()) << "no message for an empty listing";
        }
    }
    const std::string ended = "sftp_list process ended, id: s1, path: " + d.string() + ", filter: ";
    // log.count matches parts of lines: "filter: *" is also the start of "filter: *.txt". The two
    // calls without a filter and the *.txt call make 3; the empty filter adds none.
    EXPECT_EQ(log.count(ended + "*"), 3u) << "two defaults and *.txt";
    EXPECT_EQ(log.count(ended + "*.txt"), 1u);

    // The bracket is never closed, so the pattern cannot be parsed and the call is refused as a
    // bad parameter.
    auto bad = call("sftp_list", {{"id", "s1"},
                                  {"path", d.string()},
                                  {"filter", "[a"},
                                  {"ch", CommandApp::channel_ref(app.new_channel_id())}});
    EXPECT_EQ(bad.json()["message"],
              "Invalid parameter: filter parse failed: Pattern syntax error near position 0: "
              "invalid range pattern");

    auto info = call("sftp_info", {{"id", "s1"}, {"path", (d / "docs").string()}});
    ASSERT_TRUE(info.ok) << info.text;
    EXPECT_EQ(info.json()["type"], "d");
    // The name is the path as it was asked for, not its last part as in a listing.
    EXPECT_EQ(info.json()["name"], (d / "docs").string());
    // Nine characters are three for each of owner, group and others; the type is not among them
    // but has its own field.
    EXPECT_EQ(info.json()["rights"].get<std::string>().size(), 9u);
    auto missing_info = call("sftp_info", {{"id", "s1"}, {"path", (d / "nope").string()}});
    // The first "No such file" names the status code, the second is the server's own message text.
    EXPECT_EQ(missing_info.json()["message"],
              "Unknown error: [remote] get metadata: No such file: No such file");

    EXPECT_EQ(call("sftp_exists", {{"id", "s1"}, {"path", (d / "a.txt").string()}}).text, "true");
    // The parent directory is missing too, and this still counts as a plain "false" and not as an
    // error.
    EXPECT_EQ(call("sftp_exists", {{"id", "s1"}, {"path", (d / "no/x").string()}}).text, "false");

    // OpenSSH's server offers posix-rename: the target is replaced in one step.
    auto renamed =
        call("sftp_rename",
             {{"id", "s1"}, {"old", (d / "a.txt").string()}, {"new", (d / "A.TXT").string()}});
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_FALSE(fs::exists(d / "a.txt"));
    // A.TXT held "x" before, so "hello" shows that its content was replaced by that of a.txt.
    EXPECT_EQ(tolvarin::testing::read_file(d / "A.TXT"), "hello");
    // The same rename again, now without a source, because the first one moved it away.
    auto lost =
        call("sftp_rename",
             {{"id", "s1"}, {"old", (d / "a.txt").string()}, {"new", (d / "A.TXT").string()}});
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.json()["message"], "Unknown error: [remote] rename: No such file: No such file");
    EXPECT_EQ(tolvarin::testing::read_file(d / "A.TXT"), "hello")
        << "a failed rename keeps the target";
    // Both attempts are logged when they begin; only the second also logs a failure.
    EXPECT_EQ(log.count("=>sftp_rename, id: \"s1\", old: \""), 2u);
    EXPECT_EQ(log.count("sftp_rename failed: Unknown error: [remote] rename"), 1u);

    EXPECT_TRUE(call("sftp_stop", {{"id", "s1"}}).ok);
    for (const char* name : {"sftp_stop", "sftp_exists", "sftp_info", "sftp_rename"}) {
        SCOPED_TRACE(name);
        // One set of arguments serves all four commands, each of which finds the keys it needs.
        // Stopping a second time is an error like any other use of a closed id.
        auto gone = call(name, {{"id", "s1"}, {"path", "/"}, {"old", "/a"}, {"new", "/b"}});
        EXPECT_EQ(gone.json()["message"], "Resource not found: sftp channel `s1`");
    }
}

TEST_F(SftpSession, ListingOfTwentyFiveIsSentAsTenTenAndFive) {
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / ("f" + std::to_string(i)), "x"));
    start("s25");
    const auto ch = app.new_channel_id();
    auto listed =
        call("sftp_list",
             {{"id", "s25"}, {"path", dir.path().string()}, {"ch", CommandApp::channel_ref(ch)}});
    ASSERT_TRUE(listed.ok) << listed.text;
    auto [entries, sizes] = listing(ch);
    EXPECT_EQ(entries.size(), 25u);
    // Pages hold ten entries, and the rest goes out as a shorter last page. Together with the 25
    // distinct names this shows that nothing is lost or repeated between pages.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
}

TEST_F(SftpSession, ChannelParkedBySshConnectServesOneStart) {
    auto connected =
        call("ssh_connect",
             {{"host", "127.0.0.1"},
              {"port", sshd.port()},
              {"user", sshd.user()},
              {"auth", {{"type", "PrivateKey"}, {"data", {{"key", sshd.key().private_text}}}}},
              {"ch", CommandApp::channel_ref(app.new_channel_id())}});
    ASSERT_TRUE(connected.ok) << connected.text;
    // The answer is the connection's identifier as a JSON string, and the parked channel is stored
    // under it.
    const std::string id = connected.json().get<std::string>();
    // Neither address nor user is given, so only the parked channel can make this start succeed.
    auto started = call("sftp_start", {{"id", id}});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(call("sftp_exists", {{"id", id}, {"path", dir.path().string()}}).text, "true");
    ASSERT_TRUE(call("sftp_stop", {{"id", id}}).ok);
    // The parked channel is used up: without it the start needs an address.
    auto second = call("sftp_start", {{"id", id}});
    EXPECT_EQ(second.json()["message"], "Missing required parameter: addr");
    // Parameters are checked before any connection is tried: the answer names the missing user and
    // not a failure to reach port 1.
    auto no_user = call("sftp_start", {{"id", id}, {"addr", "127.0.0.1:1"}});
    EXPECT_EQ(no_user.json()["message"], "Missing required parameter: user");
}

TEST_F(SftpSession, BadArgumentsAreRefusedBeforeTheBody) {
    struct Case {
        const char* name;
        Json args;
        const char* text;
    };
    // A missing key, a number where a string is needed, and a missing channel. No session "x"
    // exists, so a command body that ran would answer "Resource not found" instead of these texts.
    const Case cases[] = {
        {"sftp_start", Json::object(),
         "invalid args `id` for command `sftp_start`: command sftp_start missing required key id"},
        {"sftp_rename",
         {{"id", "x"}, {"old", 3}, {"new", "/b"}},
         "invalid args `old` for command `sftp_rename`"},
        {"sftp_list", {{"id", "x"}, {"path", "/"}}, "invalid args `ch` for command `sftp_list`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call(c.name, c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
    }
}

TEST_F(SftpSession, ServerStoppedMidSessionFailsCommandsAtOnce) {
    start("gone");
    // The session runs in a process group of its own: end every process of this sshd.
    kill_tree(sshd.pid());
    // Taken after the processes were killed, so only the command's own time is measured.
    const auto began = std::chrono::steady_clock::now();
    auto a = call("sftp_exists", {{"id", "gone"}, {"path", "/"}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("[remote] try exist: session closed"), std::string::npos) << a.text;
    // Far below the 30 s limit of `call`: the error comes from the closed session and not from a
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // Stopping a dead session reports the failed send but still removes the entry, which is why
    // the next stop answers not-found.
    auto stop = call("sftp_stop", {{"id", "gone"}});
    EXPECT_EQ(stop.json()["message"], "Unknown error: Error: SendError: channel closed");
    EXPECT_EQ(call("sftp_stop", {{"id", "gone"}}).json()["code"], "not-found");
}

struct NoSubsystem : SftpSession {
    // The empty list leaves sshd without a Subsystem line, so the request for sftp is refused and
    // the start fails there.
    NoSubsystem() : SftpSession({}) {}
};

TEST_F(NoSubsystem, RefusedSubsystemFailsAtOnceAndLeavesNoEntry) {
    const auto began = std::chrono::steady_clock::now();
    auto a = call("sftp_start", login("nosub"));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("Unknown error: init sftp session: request sftp failed: "),
              std::string::npos)
        << a.text;
    // Well inside the 30 s that `call` would wait, so a refusal that was only noticed by a timeout
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    EXPECT_FALSE(sessions->sessions->get("nosub"));
}

// The option -P denies the listed requests by name. Both ways to rename are blocked: the single
// posix-rename, and a removal of the target followed by a plain rename.
struct ReadOnlyServer : SftpSession {
    ReadOnlyServer()
        : SftpSession(
              {"Subsystem sftp /usr/lib/openssh/sftp-server -P rename,remove,posix-rename"}) {}
};

TEST_F(ReadOnlyServer, RefusedRenameKeepsBothFiles) {
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "from", "1"));
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "to", "2"));
    start("ro");
    auto a = call("sftp_rename", {{"id", "ro"},
                                  {"old", (dir.path() / "from").string()},
                                  {"new", (dir.path() / "to").string()}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("[remote] rename: Permission denied"), std::string::npos) << a.text;
    EXPECT_EQ(tolvarin::testing::read_file(dir.path() / "from"), "1");
    // The target matters most: a client that removed it before a refused rename would have lost
    // its content.
    EXPECT_EQ(tolvarin::testing::read_file(dir.path() / "to"), "2");
}

// Runs the basic commands against a second server program, so that they do not rest on the
// behaviour of OpenSSH's alone.
struct Gesftp : SftpSession {
    Gesftp() : SftpSession({kGesftp}) {}
};

TEST_F(Gesftp, ListsInfoAndRenamesOverTheTarget) {
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "one", "first"));
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "two", "second"));
    start("g");
    auto info = call("sftp_info", {{"id", "g"}, {"path", (dir.path() / "one").string()}});
    ASSERT_TRUE(info.ok) << info.text;
    // Five bytes, the length of "first".
    EXPECT_EQ(info.json()["size"], 5);
    EXPECT_EQ(info.json()["type"], "-");
    auto renamed = call("sftp_rename", {{"id", "g"},
                                        {"old", (dir.path() / "one").string()},
                                        {"new", (dir.path() / "two").string()}});
    ASSERT_TRUE(renamed.ok) << renamed.text;
    // The target existed with "second" in it. The test looks only at the result on disk, whichever
    // requests the client used to replace the file.
    EXPECT_EQ(tolvarin::testing::read_file(dir.path() / "two"), "first");
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(
        call("sftp_list",
             {{"id", "g"}, {"path", dir.path().string()}, {"ch", CommandApp::channel_ref(ch)}})
            .ok);
    auto [entries, sizes] = listing(ch);
    // A single entry left also shows that the old name is gone.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "two");
}

// ssh_connect parks a channel under `id`; answers the connection identifier.
std::string park(CommandApp& app, const tolvarin::testing::SshLogin& sshd) {
    auto connected =
        app.call("ssh_connect",
                 {{"host", "127.0.0.1"},
                  {"port", sshd.port()},
                  {"user", sshd.user()},
                  {"auth", {{"type", "PrivateKey"}, {"data", {{"key", sshd.key().private_text}}}}},
                  {"ch", CommandApp::channel_ref(app.new_channel_id())}},
                 "main", 30s);
    EXPECT_TRUE(connected.ok) << connected.text;
    // An empty string stands for failure, because a function that returns a value cannot use a
    // fatal assertion. Callers check for it before using the id.
    return connected.ok ? connected.json().get<std::string>() : std::string();
}

TEST_F(SftpSession, StartOnAnOpenIdUsesUpTheParkedChannelAndLeavesTheSession) {
    start("dup");
    // Park a channel under the open session's id, as ssh_connect does under its own.
    const std::string other = park(app, sshd);
    ASSERT_FALSE(other.empty());
    // ssh_connect chooses the identifier itself, so the channel is taken out and put back under
    // "dup" to make a parked channel and an open session share one id.
    auto parked = manager->raw_channels.take(other);
    ASSERT_TRUE(parked);
    ASSERT_TRUE(manager->raw_channels.insert("dup", std::move(*parked)));

    // Gives only the id: the start takes the parked channel first and then finds the name in use,
    // so the channel is spent although the start fails.
    auto again = call("sftp_start", {{"id", "dup"}});
    EXPECT_EQ(again.json()["code"], "already-exists");
    EXPECT_EQ(again.json()["message"], "Resource already exists: sftp channel `dup`");
    EXPECT_FALSE(manager->raw_channels.contains("dup")) << "the parked channel is used up";
    EXPECT_EQ(call("sftp_exists", {{"id", "dup"}, {"path", dir.path().string()}}).text, "true")
        << "the open session is untouched";
    // Nothing parked any more: a start without an address now stops at the address.
    EXPECT_EQ(call("sftp_start", {{"id", "dup"}}).json()["message"],
              "Missing required parameter: addr");
}

// A listing goes on when the page's channel stops taking messages, and still answers null.
TEST_F(SftpSession, ListingWhosePageChannelWasDroppedStillEnds) {
    // 25 files make three pages, enough to see whether sending goes on after a page was refused.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / ("f" + std::to_string(i)), ""));
    start("drop");
    struct Case {
        const char* name;
        std::size_t delivered;  // before the channel refuses; npos: closed before the call
        std::size_t warnings;
    };
    // Each refused page logs one warning: a channel closed beforehand refuses all 3, one that
    // accepts a single message refuses the other 2. Giving up after the first refusal would log
    // only 1.
    const Case cases[] = {{"closed", std::string::npos, 3}, {"refuses after one", 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the counts do not include warnings of the case before.
        tolvarin::testing::LogCapture log;
        const auto ch = app.new_channel_id();
        if (c.delivered == std::string::npos) {
            app.close_channel(ch);
        } else {
            app.refuse_channel_after(ch, c.delivered);
        }
        auto listed = call(
            "sftp_list",
            {{"id", "drop"}, {"path", dir.path().string()}, {"ch", CommandApp::channel_ref(ch)}});
        ASSERT_TRUE(listed.ok) << listed.text;
        EXPECT_EQ(listed.text, "null");
        EXPECT_EQ(app.messages(ch).size(), c.delivered == std::string::npos ? 0 : c.delivered);
        EXPECT_EQ(log.count("sftp_list send error: "), c.warnings) << log.text();
        // The normal closing line and no failure line: a lost receiver is not treated as an error
        // of the listing.
        EXPECT_EQ(log.count("sftp_list process ended, id: drop"), 1u);
        EXPECT_EQ(log.count("sftp_list failed"), 0u);
    }
}

// An sftp-server that delays its answer to INIT, so that a start stays reserved for a while.
std::string slow_subsystem() {
    // Static because the script has to outlive this call: sshd runs it later, whenever a session
    // asks for the subsystem. All calls in this process share the one file.
    static tolvarin::testing::TempDir scripts;
    const fs::path script = scripts.path() / "slow-sftp-server";
    if (!fs::exists(script)) {
        // `exec` replaces the shell, so the real server inherits its input and output. An INIT
        // sent during the 3 s sleep waits in the input until the server reads it.
        EXPECT_TRUE(tolvarin::testing::write_file(
            script, "#!/bin/sh\nsleep 3\nexec /usr/lib/openssh/sftp-server\n"));
        // Execute permission lets the script be run as a program by its path.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    return "Subsystem sftp " + script.string();
}

struct SlowServer : SftpSession {
    SlowServer() : SftpSession({slow_subsystem()}) {}
};

TEST_F(SlowServer, StopWhileAStartRunsRemovesItsReservation) {
    const std::string id = park(app, sshd);
    ASSERT_FALSE(id.empty());
    // Started without waiting, since everything up to the check that it is unanswered has to
    // happen while the script sleeps.
    auto first = app.start("sftp_start", {{"id", id}});
    // Taking the parked channel and reserving the id follow each other without a wait; the
    // start then waits for the slow server.
    ASSERT_TRUE(tolvarin::testing::eventually([&] { return !manager->raw_channels.contains(id); },
                                              10s, 1ms));
    // A full login, because the parked channel is already taken. The rival is therefore refused
    // for the reserved id and not for a missing address.
    Json login_args = login(id);
    auto rival = call("sftp_start", login_args);
    EXPECT_EQ(rival.json()["message"], "Resource already exists: sftp channel `" + id + "`")
        << "reserved, not yet open";
    EXPECT_EQ(call("sftp_exists", {{"id", id}, {"path", "/"}}).json()["message"],
              "Resource not found: sftp channel `" + id + "`")
        << "still starting";
    // Answers not-found because no open session has this id, yet it removes the reservation. The
    // first start notices only when the server finally answers, and then ends with "slot removed".
    auto stop = call("sftp_stop", {{"id", id}});
    EXPECT_EQ(stop.json()["message"], "Resource not found: sftp channel `" + id + "`");
    // Shows that the calls above met a start still in progress; after the sleep they would have
    // met an open session instead.
    ASSERT_FALSE(first.answered()) << "the server is still asleep";
    auto ended = first.wait(20s);
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.json()["message"],
              "Resource not found: sftp channel `" + id + "`: slot removed");
    EXPECT_FALSE(sessions->sessions->get(id));
    // The identifier is free again.
    auto later = call("sftp_start", login_args);
    ASSERT_TRUE(later.ok) << later.text;
    EXPECT_EQ(call("sftp_exists", {{"id", id}, {"path", dir.path().string()}}).text, "true");
}

// sftp-server -R: reading works, every change is refused and nothing changes.
struct ReadOnlyMode : SftpSession {
    ReadOnlyMode() : SftpSession({"Subsystem sftp /usr/lib/openssh/sftp-server -R"}) {}
};

TEST_F(ReadOnlyMode, ReadsWorkChangesAreRefused) {
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "from", "1"));
    ASSERT_TRUE(tolvarin::testing::write_file(dir.path() / "to", "2"));
    start("ro");
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(
        call("sftp_list",
             {{"id", "ro"}, {"path", dir.path().string()}, {"ch", CommandApp::channel_ref(ch)}})
            .ok);
    // Listing, information and existence are asked first to show that the session works, so the
    // refusal below concerns the change alone.
    auto [entries, sizes] = listing(ch);
    EXPECT_EQ(entries.size(), 2u);
    auto info = call("sftp_info", {{"id", "ro"}, {"path", (dir.path() / "from").string()}});
    EXPECT_EQ(info.json()["size"], 1) << info.text;
    EXPECT_EQ(call("sftp_exists", {{"id", "ro"}, {"path", (dir.path() / "to").string()}}).text,
              "true");
    auto renamed = call("sftp_rename", {{"id", "ro"},
                                        {"old", (dir.path() / "from").string()},
                                        {"new", (dir.path() / "to").string()}});
    EXPECT_FALSE(renamed.ok);
    // As with a missing file, the status name comes first and the server's own text second; here
    // both read the same.
    EXPECT_EQ(renamed.json()["message"],
              "Unknown error: [remote] rename: Permission denied: Permission denied");
    // Source and target are both read back, since a rename done in steps could have changed either
    // one before it failed.
    EXPECT_EQ(tolvarin::testing::read_file(dir.path() / "from"), "1");
    EXPECT_EQ(tolvarin::testing::read_file(dir.path() / "to"), "2");
}

}  // namespace
}  // namespace tolvarin::file
