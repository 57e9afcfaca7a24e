// Local terminals through the real dispatcher with the machine's own shells (bash, dash, zsh):
// the ready marker, input, resize, environment, the end of the output, stop and restart, the
// acknowledgement window, a large paste and the proxy variables against tinyproxy.
#include "term/local/local_terminal.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "lib/exit/app_exit.hpp"
#include "platform/secret_key_store.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/peer_process.hpp"
#include "support/process_table.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "term/core/ready_marker.hpp"
#include "util/secret/secret_store.hpp"
#include "util/store/store.hpp"

namespace tolvarin::term::local {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// The app, store and terminal manager that each test drives through commands. A test starts a
// terminal with args(), waits for the first message on its channel, types with input() and reads
// the output back from the channel. The folder is declared first, so it outlives the store and the
// app.
struct LocalTerminalFixture {
    LocalTerminalFixture() {
        util::secret::set_key_store(platform::null_secret_key_store());
        auto s = util::store::Store::open(dir.path() / "data.bin");
        if (s) store = *s;
        (void)app.state().manage(store);
        (void)app.state().manage(manager);
    }

    // Arguments for pty_start: a 24 by 80 terminal unless `extra` says otherwise. A key in `extra`
    // replaces the whole value, so an "envs" given there is taken as it is and then gets HOME
    // added, if it has none.
    Json args(const std::string& id, std::uint32_t ch, Json extra = Json::object()) const {
        Json a{{"id", id}, {"rows", 24}, {"cols", 80}, {"ch", CommandApp::channel_ref(ch)}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        // The shells read their start-up files from an empty home: the user's own files may
        // run tools that lock shared state, and these tests kill shells mid-start.
        if (!a.contains("envs")) a["envs"] = Json::object();
        if (!a["envs"].contains("HOME")) a["envs"]["HOME"] = dir.path().string();
        return a;
    }
    bool wait_output(std::uint32_t ch, std::string_view needle,
                     std::chrono::milliseconds limit = 20s) {
        return app.wait_output(ch, needle, limit);
    }
    // The limit is 60 s, longer than for the other commands, because the same helper sends the
    // ten-megabyte paste.
    shell::testing::Answer input(const std::string& id, std::string_view text) {
        auto body = CommandApp::raw_body(text, "TermId", id);
        return app.call("pty_input", std::move(body), "main", 60s);
    }

    tolvarin::testing::TempDir dir;
    std::shared_ptr<util::store::Store> store;
    CommandApp app;
    std::shared_ptr<PtyManager> manager = std::make_shared<PtyManager>();
};

TEST(LocalTerminal, EachShellFollowsInputResizeAndEnvThenEndsWithItsLastLine) {
    tolvarin::testing::LogCapture log;
    LocalTerminalFixture f;
    for (const std::string shell : {"bash", "dash", "zsh"}) {
        SCOPED_TRACE(shell);
        // An id of its own for each shell, which also keeps the log counts below apart.
        const std::string id = "t-" + shell;
        const auto ch = f.app.new_channel_id();
        auto start = f.app.start(
            "pty_start", f.args(id, ch, {{"shell", shell}, {"envs", {{"TOLV_X", "hello"}}}}));
        // If no message came, the start was probably refused, and the call's answer gives the
        // reason.
        ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
        // The marker is the first message and stands alone in it: no shell output comes before it
        // or is joined to it.
        EXPECT_EQ(f.app.messages(ch).front().bytes_as_string(), ready_marker(id));

        // The terminal echoes what is typed, so the line must not contain the text that is waited
        // for. The echo shows END$((6*7)), and only the shell's own answer reads END42. The other
        // tests use sums in the same way.
        ASSERT_TRUE(f.input(id, "stty size; echo \"T=$TERM X=$TOLV_X\" END$((6*7))\n").ok);
        ASSERT_TRUE(f.wait_output(ch, "END42")) << f.app.bytes_sent(ch);
        // stty prints the rows first, then the columns, in the order of the start arguments.
        EXPECT_NE(f.app.bytes_sent(ch).find("24 80"), std::string::npos);
        // TERM is not among the arguments passed here, so its value comes from the start itself,
        // while TOLV_X comes from the caller.
        EXPECT_NE(f.app.bytes_sent(ch).find("T=xterm-256color X=hello"), std::string::npos);

        auto resized = f.app.call("pty_resize", Json{{"id", id}, {"rows", 40}, {"cols", 100}});
        ASSERT_TRUE(resized.ok) << resized.text;
        // The new size is asked of the shell's terminal itself, not taken from the command's
        // answer.
        ASSERT_TRUE(f.input(id, "stty size; echo R$((1+1))\n").ok);
        ASSERT_TRUE(f.wait_output(ch, "R2"));
        EXPECT_NE(f.app.bytes_sent(ch).find("40 100"), std::string::npos);

        // The last line before the exit is delivered, then the call resolves with null.
        ASSERT_TRUE(f.input(id, "echo LAST$((2+3)); exit\n").ok);
        auto ended = start.wait(20s);
        ASSERT_TRUE(ended.ok) << ended.text;
        EXPECT_EQ(ended.text, "null");
        // Checked without a further wait: once the call has ended, all output must already be on
        // the channel.
        EXPECT_NE(f.app.bytes_sent(ch).find("LAST5"), std::string::npos);
        EXPECT_EQ(log.count("pty `" + id + "` process ended"), 1u);
        // The id is free again.
        EXPECT_EQ(f.input(id, "x").json()["message"], "Resource not found: pty `" + id + "`");
    }
    EXPECT_EQ(log.count("=>pty_start, id: \"t-bash\", size: (24, 80)"), 1u) << log.text();
    EXPECT_EQ(log.count("pty `t-zsh` ready marker sent"), 1u);
}

TEST(LocalTerminal, ShellsListTheLoginShellFirstAndEveryShellOnce) {
    LocalTerminalFixture f;
    auto answer = f.app.call("pty_shells", Json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    const Json list = answer.json();
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.empty());
    std::set<std::string> names;
    for (const auto& s : list) {
        ASSERT_EQ(s.size(), 3u);
        // insert reports false for a name that is already there, so a shell listed twice fails
        // here.
        EXPECT_TRUE(names.insert(s["name"].get<std::string>()).second) << s.dump();
    }
    for (const char* shell : {"bash", "dash", "zsh"}) EXPECT_TRUE(names.contains(shell)) << shell;
    // Keys in the order name, program, args; the login shell first.
    EXPECT_TRUE(std::regex_search(answer.text,
                                  std::regex(R"(^\[\{"name":"[^"]+","program":"[^"]+","args":\[)")))
        << answer.text;
    // The order can be checked only where the login shell is known, so this part runs just when
    // SHELL is /bin/bash.
    if (const char* login = std::getenv("SHELL");
        login != nullptr && std::string(login) == "/bin/bash") {
        EXPECT_EQ(list[0]["program"], "/bin/bash");
    }
}

TEST(LocalTerminal, BadStartsAreRefusedBeforeTheIdIsTakenAndUnknownIdsAreNotFound) {
    tolvarin::testing::LogCapture log;
    LocalTerminalFixture f;
    // The store's own file serves as a path that exists but is not a directory.
    const std::string file = (f.dir.path() / "data.bin").string();
    struct Case {
        Json extra;
        std::string message;
    };
    // A name in the wrong case, a relative folder and a file in place of a folder. Each is refused
    // with its own message.
    const Case cases[] = {
        {{{"shell", "BASH"}}, "Resource not found: shell `BASH`"},
        {{{"cwd", "tmp"}}, "Invalid parameter: cwd must be absolute: tmp"},
        {{{"cwd", file}}, "Invalid parameter: cwd is not a directory: " + file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // All three use the id "same", which the valid start below takes as well. Had a refused
        // start kept the id, that one would fail as already existing.
        auto answer = f.app.call("pty_start", f.args("same", f.app.new_channel_id(), c.extra));
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.json()["message"], c.message);
    }
    // A missing shell is answered without a failure record; the others are logged.
    EXPECT_EQ(log.count("pty_start failed: Resource not found"), 0u) << log.text();
    EXPECT_EQ(log.count("pty_start failed: Invalid parameter: cwd must be absolute: tmp, id: "
                        "\"same\", size: (24, 80)"),
              1u)
        << log.text();

    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("same", ch, {{"cwd", f.dir.path().string()}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    // Refused while the first terminal runs. The first must be unharmed by it, which the pwd that
    // follows shows.
    auto second = f.app.call("pty_start", f.args("same", f.app.new_channel_id()));
    EXPECT_EQ(second.json()["message"], "Resource already exists: pty `same`");
    ASSERT_TRUE(f.input("same", "pwd\n").ok);
    EXPECT_TRUE(f.wait_output(ch, f.dir.path().string()));

    for (const char* cmd : {"pty_ack", "pty_resize", "pty_stop"}) {
        // One set of arguments serves all three commands; each finds the fields it needs among
        // them.
        Json a{{"id", "never"}, {"ack", 1}, {"rows", 1}, {"cols", 1}};
        auto answer = f.app.call(cmd, a);
        EXPECT_EQ(answer.json()["message"], "Resource not found: pty `never`") << cmd;
    }
    EXPECT_EQ(f.input("never", "x").json()["message"], "Resource not found: pty `never`");
    EXPECT_EQ(log.count("pty_stop failed: Resource not found: pty `never`, id: \"never\""), 1u);
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "same"}}).ok);
    // Waiting for the end first makes the second stop meet a terminal that is surely gone.
    EXPECT_TRUE(start.wait(20s).ok);
    EXPECT_EQ(f.app.call("pty_stop", Json{{"id", "same"}}).json()["message"],
              "Resource not found: pty `same`");
}

// The job inherits the terminal and keeps it open after the shell has exited, so the output alone
// does not come to an end. The call has to follow the shell process instead.
TEST(LocalTerminal, ABackgroundJobDoesNotHoldTheEndOfTheShell) {
    LocalTerminalFixture f;
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("bg", ch, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    ASSERT_TRUE(f.input("bg", "sleep 1000 & echo PID=$!; echo BYE$((1+1)); exit\n").ok);
    ASSERT_TRUE(f.wait_output(ch, "BYE2"));
    // 2 s is far below the job's 1000 s, so an end that waited for the job would miss this limit.
    auto ended = start.wait(2s);
    EXPECT_TRUE(ended.ok) << "the shell's end waited for its background job";
    // The job is ours: end it by its id.
    std::smatch m;
    const std::string out = f.app.bytes_sent(ch);
    // The echoed line has "PID=$!" without digits, so the pattern finds only the shell's answer.
    if (std::regex_search(out, m, std::regex("PID=([0-9]+)"))) ::kill(std::stoi(m[1]), SIGKILL);
    // With the job killed nothing holds the terminal open, so a call that was late can still end
    // before the fixture goes.
    if (!ended.ok) (void)start.wait(20s);
}

// Closing a terminal ends every process of its session, as closing a console ends whatever is
// attached to it: the foreground job, a background job (its own process group, which the
// kernel's hang-up does not reach) and one that ignores the hang-up. Both ways a terminal is
// closed: pty_stop, and the application's exit (its own exit path, with the terminal open).
TEST(LocalTerminal, NoProcessOfTheSessionOutlivesStopOrExit) {
    using tolvarin::testing::live_in_session;
    for (const bool at_exit : {false, true}) {
        SCOPED_TRACE(at_exit ? "exit" : "pty_stop");
        LocalTerminalFixture f;
        // Connects the application's real exit handling, which the second round depends on.
        f.app.on_run_event(&lib::on_run_event);
        const auto ch = f.app.new_channel_id();
        auto start = f.app.start("pty_start", f.args("jobs", ch, {{"shell", "bash"}}));
        ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
        // Three jobs, told apart by their times: 1411 in the background, 1413 in the background
        // with the hang-up ignored, and 1412 in the foreground. An ignored signal stays ignored
        // across exec, and exec puts the sleep in the subshell's place, so each job is one
        // process.
        ASSERT_TRUE(f.input("jobs",
                            "echo SID=$$.; sleep 1411 & (trap '' HUP; exec sleep 1413) & "
                            "sleep 1412\n")
                        .ok);
        // The shell's pid, which is its session's id (the echoed line shows "$$" instead).
        std::smatch m;
        // Declared outside the condition because the match points into this string and is read
        // after the wait.
        std::string out;
        ASSERT_TRUE(f.app.wait_until(
            [&] {
                out = f.app.bytes_sent(ch);
                // The full stop after the number shows that it is complete. Output may arrive in
                // pieces, and "SID=12" from a pid of 1234 must not be taken for the whole.
                return std::regex_search(out, m, std::regex("SID=([0-9]+)\\."));
            },
            20s))
            << out;
        const pid_t sid = std::stoi(m[1]);
        // The shell and its three sleeps.
        ASSERT_TRUE(
            tolvarin::testing::eventually([&] { return live_in_session(sid).size() == 4; }, 20s))
            << tolvarin::testing::describe(live_in_session(sid));
        if (at_exit) {
            f.app.request_exit(0);
        } else {
            ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "jobs"}}).ok);
        }
        // Keeps the last look at the session, for the failure message and for the clean-up after
        // it.
        std::vector<tolvarin::testing::ProcessRow> left;
        EXPECT_TRUE(tolvarin::testing::eventually(
            [&] {
                left = live_in_session(sid);
                return left.empty();
            },
            10s))
            << tolvarin::testing::describe(left);
        // Empty when the test passes. Otherwise it ends the survivors, so that they do not run on
        // after the tests.
        for (const auto& r : left) ::kill(r.pid, SIGKILL);
        EXPECT_TRUE(start.wait(20s).ok);
    }
}

TEST(LocalTerminal, StopThenRestartWithOneIdLeavesTheNewShellRunning) {
    LocalTerminalFixture f;
    const auto first_ch = f.app.new_channel_id();
    auto first = f.app.start("pty_start", f.args("re", first_ch));
    ASSERT_TRUE(f.app.wait_messages(first_ch, 1, 20s)) << first.wait(1ms).text;
    auto stopped = f.app.call("pty_stop", Json{{"id", "re"}});
    ASSERT_TRUE(stopped.ok) << stopped.text;
    // The id is free at once, while the first call may still be ending.
    const auto second_ch = f.app.new_channel_id();
    // Started without waiting for the first call to end, so the old terminal's clean-up can
    // overlap with the new one's start under the same id.
    auto second = f.app.start("pty_start", f.args("re", second_ch));
    ASSERT_TRUE(f.app.wait_messages(second_ch, 1, 20s)) << second.wait(1ms).text;
    auto first_end = first.wait(20s);
    ASSERT_TRUE(first_end.ok) << first_end.text;
    EXPECT_EQ(first_end.text, "null");
    // Sent only after the first call has ended: had its clean-up removed the entry by id alone,
    // this input would find no terminal.
    ASSERT_TRUE(f.input("re", "echo ALIVE$((4+4))\n").ok);
    EXPECT_TRUE(f.wait_output(second_ch, "ALIVE8"));
    // The second call must still be pending, since an answer would mean that its shell had ended.
    EXPECT_FALSE(second.answered());
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "re"}}).ok);
    EXPECT_TRUE(second.wait(20s).ok);
}

// A terminal whose page is gone (the shell closes the page's channels) ends as a stop would:
// the call ends, the id is free and the shell is gone; another page's terminal goes on.
TEST(LocalTerminal, APageThatIsGoneEndsItsTerminalOnly) {
    LocalTerminalFixture f;
    const auto gone = f.app.new_channel_id();
    const auto kept = f.app.new_channel_id();
    auto first = f.app.start("pty_start", f.args("g1", gone, {{"shell", "bash"}}));
    auto second = f.app.start("pty_start", f.args("k1", kept, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(gone, 1, 20s)) << first.wait(1ms).text;
    ASSERT_TRUE(f.app.wait_messages(kept, 1, 20s)) << second.wait(1ms).text;
    ASSERT_TRUE(f.input("g1", "echo PID=$$; echo UP$((1+1))\n").ok);
    ASSERT_TRUE(f.wait_output(gone, "UP2"));
    // A named copy, because the match below refers to its characters.
    const std::string out = f.app.bytes_sent(gone);
    std::smatch said;  // the shell's answer, not the echo of the typed line
    ASSERT_TRUE(std::regex_search(out, said, std::regex("PID=([0-9]+)"))) << out;
    const pid_t shell = static_cast<pid_t>(std::stol(said[1].str()));

    f.app.close_channel(gone);
    const auto ended = f.app.wait_until([&] { return first.answered(); }, 20s);
    EXPECT_TRUE(ended);
    // The page's end frees the id just as pty_stop does.
    EXPECT_EQ(f.input("g1", "x").json()["code"], "not-found");
    // Signal 0 sends nothing and only asks whether the process exists. One that has ended but not
    // been waited for still exists, so ESRCH shows that it was reaped too.
    EXPECT_TRUE(f.app.wait_until([&] { return ::kill(shell, 0) != 0 && errno == ESRCH; }, 20s))
        << "the shell " << shell << " is gone (and reaped)";

    ASSERT_TRUE(f.input("k1", "echo STILL$((2+2))\n").ok);
    EXPECT_TRUE(f.wait_output(kept, "STILL4"));
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "k1"}}).ok);
    EXPECT_TRUE(second.wait(20s).ok);
}

TEST(LocalTerminal, ASplitCharacterIsHeldBackUntilItIsWhole) {
    LocalTerminalFixture f;
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("u8", ch, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    // The three bytes of € are written in two parts with a pause between, so that the first two
    // can be read alone. The doubled backslashes leave the escapes for the shell's printf, and the
    // echoed line holds them as plain text, not as bytes.
    ASSERT_TRUE(
        f.input("u8", "printf '\\xe2\\x82'; sleep 0.01; printf '\\xac'; echo U$((7*7))\n").ok);
    ASSERT_TRUE(f.wait_output(ch, "U49"));
    EXPECT_NE(f.app.bytes_sent(ch).find("\xe2\x82\xac"), std::string::npos);
    // The joined output would look right even if the character had been split, so each message is
    // checked by itself.
    for (const auto& m : f.app.messages(ch)) {
        EXPECT_FALSE(m.bytes_as_string().ends_with("\xe2\x82")) << "a batch ended inside €";
        EXPECT_FALSE(m.bytes_as_string().starts_with("\xac"));
    }
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "u8"}}).ok);
    EXPECT_TRUE(start.wait(20s).ok);
}

TEST(LocalTerminal, UnacknowledgedOutputStallsNearTheWindowUntilStop) {
    LocalTerminalFixture f;
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("big", ch, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    // 50 MiB become about 70 million characters in base64, far more than the window, so the output
    // cannot simply finish before it stalls.
    ASSERT_TRUE(f.input("big", "head -c 50M /dev/zero | base64\n").ok);
    ASSERT_TRUE(f.app.wait_until([&] { return f.app.bytes_sent(ch).size() >= 10'485'760; }, 30s));
    const std::size_t at_stall = f.app.bytes_sent(ch).size();
    // The wait is expected to fail: no byte may be added for 500 ms.
    EXPECT_FALSE(f.app.wait_until([&] { return f.app.bytes_sent(ch).size() > at_stall; }, 500ms));
    // Output is held only once the count has reached the window, so the last batch may pass it:
    // with 10,485,759 bytes in flight one more still goes out. The limit comes to 10,555,491
    // bytes.
    EXPECT_LE(at_stall, 10'485'760u + 69'631u + 100u);  // the marker and the echoed line
    // An acknowledgement opens the window again.
    ASSERT_TRUE(f.app.call("pty_ack", Json{{"id", "big"}, {"ack", 1'048'576}}).ok);
    // Taking 1,048,576 off leaves at most 9,506,915 bytes by the limit above, which is below the
    // window, so output must flow again.
    EXPECT_TRUE(f.app.wait_until([&] { return f.app.bytes_sent(ch).size() > at_stall; }, 10s));
    EXPECT_FALSE(start.answered());
    // Much of the output is still unsent and unacknowledged here, and the call must end all the
    // same.
    auto stopped = f.app.call("pty_stop", Json{{"id", "big"}});
    ASSERT_TRUE(stopped.ok) << stopped.text;
    auto ended = start.wait(20s);
    ASSERT_TRUE(ended.ok) << ended.text;
    EXPECT_EQ(ended.text, "null");
}

TEST(LocalTerminal, ATenMegabytePasteArrivesWhole) {
    LocalTerminalFixture f;
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("paste", ch, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    constexpr std::size_t kPaste = 10'000'000;
    const auto target = f.dir.path() / "paste.txt";
    // Raw mode is needed because the terminal otherwise collects input into lines of limited
    // length, and the paste has no newline. The empty quotes in RE''ADY vanish in the shell, so
    // READY appears in its output but not in the echo.
    ASSERT_TRUE(f.input("paste", "stty raw -echo; echo RE''ADY; head -c " + std::to_string(kPaste) +
                                     " > " + target.string() + "; stty sane; echo GO''T\n")
                    .ok);
    // The paste must not start before the mode has changed, or its first part would be echoed and
    // treated as a typed line.
    ASSERT_TRUE(f.wait_output(ch, "READY"));
    std::string paste(kPaste, 'x');
    // A repeating alphabet instead of one letter, so that blocks which change places are seen and
    // not only a wrong length.
    for (std::size_t i = 0; i < kPaste; ++i) paste[i] = static_cast<char>('a' + i % 26);
    auto sent = f.input("paste", paste);
    ASSERT_TRUE(sent.ok) << sent.text;
    // head ends after exactly the expected number of bytes. If any were lost it would go on
    // waiting, and GOT would not come.
    ASSERT_TRUE(f.wait_output(ch, "GOT", 60s));
    const std::string got = tolvarin::testing::read_file(target);
    EXPECT_EQ(got.size(), kPaste);
    // Compared inside EXPECT_TRUE so that a failure does not print ten megabytes.
    EXPECT_TRUE(got == paste) << "the paste arrived changed";
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "paste"}}).ok);
    EXPECT_TRUE(start.wait(20s).ok);
}

TEST(LocalTerminal, KeystrokesSentWithoutWaitingArriveInTheOrderTyped) {
    LocalTerminalFixture f;
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("keys", ch, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    constexpr std::size_t kKeys = 10'000;
    const auto target = f.dir.path() / "typed.txt";
    // Set up as for the large paste: raw mode, READY before the first key, and GOT once head has
    // counted all the keys.
    ASSERT_TRUE(f.input("keys", "stty raw -echo; echo RE''ADY; head -c " + std::to_string(kKeys) +
                                    " > " + target.string() + "; stty sane; echo GO''T\n")
                    .ok);
    ASSERT_TRUE(f.wait_output(ch, "READY"));
    // Neighbours always differ, so that any two keys that swap places show.
    std::string typed(kKeys, '\0');
    // The characters run from '!' to 'y' and start again: key 88 is 'y' and key 89 is '!'. All are
    // printable.
    for (std::size_t i = 0; i < kKeys; ++i) typed[i] = static_cast<char>('!' + i % 89);
    // One call per key, none waiting for the one before: a fast typist or key repeat.
    std::vector<shell::testing::PendingCall> keys;
    keys.reserve(kKeys);
    for (char c : typed) {
        keys.push_back(f.app.start("pty_input", CommandApp::raw_body({&c, 1}, "TermId", "keys")));
    }
    // Answers are collected only after the last key was sent, so many calls are pending at once.
    for (const auto& key : keys) ASSERT_TRUE(key.wait(60s).ok);
    ASSERT_TRUE(f.wait_output(ch, "GOT", 60s));
    const std::string got = tolvarin::testing::read_file(target);
    // Stops the test on a wrong length, as the loop below reads both strings by the same index.
    ASSERT_EQ(got.size(), kKeys);
    std::size_t moved = 0;
    // Counts the positions that differ: two neighbours that changed places give 2.
    for (std::size_t i = 0; i < kKeys; ++i) moved += got[i] != typed[i] ? 1 : 0;
    EXPECT_EQ(moved, 0u) << "keys out of place";
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "keys"}}).ok);
    EXPECT_TRUE(start.wait(20s).ok);
}

TEST(LocalTerminal, AnAcknowledgementAfterTheEndIsNoError) {
    tolvarin::testing::LogCapture log;
    LocalTerminalFixture f;
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("pty_start", f.args("late", ch, {{"shell", "bash"}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "late"}}).ok);
    ASSERT_TRUE(start.wait(20s).ok);
    // Acknowledgements can still be on their way when a terminal ends, so this one meets an id
    // that is no longer known.
    auto ack = f.app.call("pty_ack", Json{{"id", "late"}, {"ack", 10}});
    // The caller is still told that the id is unknown; only the failure record in the log is left
    // out.
    EXPECT_EQ(ack.json()["code"], "not-found") << ack.text;
    EXPECT_EQ(log.count("pty_ack failed"), 0u) << log.text();
    // A real failure is still an error record.
    EXPECT_FALSE(f.app.call("pty_stop", Json{{"id", "late"}}).ok);
    EXPECT_NE(log.line_with("pty_stop failed").find(" ERROR "), std::string::npos) << log.text();
}

TEST(LocalTerminal, ManualProxyReachesTheShellWithoutItsCredentials) {
    LocalTerminalFixture f;
    tolvarin::testing::Tinyproxy proxy;
    ASSERT_TRUE(proxy.started()) << "tinyproxy (package tinyproxy) did not start";
    const auto web_port = tolvarin::testing::free_port();
    std::ofstream(f.dir.path() / "hello.txt") << "HELLO-FROM-WEB\n";
    tolvarin::testing::PeerProcess web({"/usr/bin/python3", "-m", "http.server", "--bind",
                                        "127.0.0.2", "--directory", f.dir.path().string(),
                                        std::to_string(web_port)});
    // The address the shell should see: the stored one without the user and password.
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Stored before the terminal starts, since a shell gets its environment only once, at its
    // start.
    auto set = f.app.call(
        "store_set",
        Json{{"key", "store:proxy_config"},
             {"value",
              {{"mode", "manual"},
               {"proxy", {{"url", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port())}}},
               {"noProxy", "10.0.0.0/8"}}}});
    ASSERT_TRUE(set.ok) << set.text;

    const auto ch = f.app.new_channel_id();
    // The caller's own https_proxy must win over the configured one, which the "S=x" below checks.
    auto start = f.app.start(
        "pty_start", f.args("px", ch, {{"shell", "bash"}, {"envs", {{"https_proxy", "x"}}}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    // The web server may still be starting, so curl is tried up to 40 times with 0.3 s between,
    // about 12 s of pauses. The -f option makes an error answer from the proxy count as a failed
    // try, and -i prints the headers, where the proxy's name is looked for.
    ASSERT_TRUE(f.input("px",
                        "echo \"H=$http_proxy S=$https_proxy A=$ALL_PROXY N=$no_proxy\"; "
                        "for i in $(seq 40); do curl -sif http://127.0.0.2:" +
                            std::to_string(web_port) +
                            "/hello.txt && break; sleep 0.3; done; echo C''URLED\n")
                    .ok);
    ASSERT_TRUE(f.wait_output(ch, "CURLED", 30s));
    const std::string out = f.app.bytes_sent(ch);
    EXPECT_NE(out.find("H=" + proxy_url + " S=x A=" + proxy_url +
                       " N=localhost,127.0.0.1,::1,10.0.0.0/8"),
              std::string::npos)
        << out;
    // Searched in everything the terminal sent, not just in the line with the variables.
    EXPECT_EQ(out.find("user:pw"), std::string::npos);
    EXPECT_NE(out.find("HELLO-FROM-WEB"), std::string::npos) << out;
    // The answer came through the proxy, which names itself in it.
    EXPECT_NE(out.find("tinyproxy"), std::string::npos) << out;
    ASSERT_TRUE(f.app.call("pty_stop", Json{{"id", "px"}}).ok);
    EXPECT_TRUE(start.wait(20s).ok);
}

}  // namespace
}  // namespace tolvarin::term::local
