// exec_local, exec_agent_cli and resolve_agent_cli_environment through the real dispatcher,
// with a fixture `pwsh` (a shell script that records its argv and runs the text after the
// encoding prefix with sh) on the overlay's PATH or in the injected places, and /bin/sh where
// no PowerShell is found.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/local/command_line.hpp"
#include "exec/local/exec_local.hpp"
#include "exec/local/interpreter.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"
#include "term/windows/user_environment.hpp"

namespace tolvarin::exec {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::Json;
using tolvarin::testing::CommandApp;
using Clock = std::chrono::steady_clock;

// Records its argv (NUL-separated) beside itself, then runs the command text without the
// prefix, as PowerShell would run the text after it.
constexpr std::string_view kFixturePwsh =
    "#!/bin/sh\n"
    "printf '%s\\0' \"$0\" \"$@\" > \"${0%/pwsh}/argv\"\n"
    "eval \"text=\\${$#}\"\n"
    "prefix='[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; '\n"
    "exec /bin/sh -c \"${text#\"$prefix\"}\"\n";

// A folder holding the fixture pwsh.
struct PwshDir {
    // Writes the script and sets its mode to owner read, write and execute. Without the execute
    // bit the system would refuse to start it, and every case that expects the fixture would fail.
    explicit PwshDir(const fs::path& where) : dir(where) {
        fs::create_directories(dir);
        EXPECT_TRUE(tolvarin::testing::write_file(dir / "pwsh", kFixturePwsh));
        fs::permissions(dir / "pwsh", fs::perms::owner_all);
    }
    // The script writes `argv` before it runs the command text, so the file's presence means that
    // it was started since the last forget(), whatever the command then did.
    [[nodiscard]] bool ran() const { return fs::exists(dir / "argv"); }
    // Splits the record at its NULs. Each argument is ended by one, not merely separated, so the
    // bytes "a\0\0" give {"a", ""}: empty arguments are kept, and no extra element follows the
    // last NUL. The first element is the script's own path ($0).
    [[nodiscard]] std::vector<std::string> argv() const {
        std::vector<std::string> out;
        const std::string text = tolvarin::testing::read_file(dir / "argv");
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\0') {
                out.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }
    // Removing a file that is not there is no error, so this may be called for a folder whose
    // fixture has not run.
    void forget() const { fs::remove(dir / "argv"); }
    fs::path dir;
};

// Ends a process the test's command left behind, by the id it wrote down.
void end_recorded(const fs::path& pid_file) {
    // An empty text means that no id was recorded; std::stoi would throw on it. The newline that
    // `echo` adds after the id is ignored by std::stoi.
    const std::string text = tolvarin::testing::read_file(pid_file);
    if (!text.empty()) ::kill(std::stoi(text), SIGKILL);
}

// The application and the test share one `places` object, so a test changes where PowerShell is
// looked for by assigning its fields between calls. `tmp` is declared first and therefore
// destroyed last, after the application that ran commands from folders below it.
struct ExecLocal : ::testing::Test {
    void SetUp() override {
        // No PowerShell anywhere but where a test puts one.
        places->exe_dir = tmp.path() / "empty";
        // No test creates this folder, so a search in it finds nothing.
        places->system_dirs = {tmp.path() / "empty"};
        // Keeps the machine's own PATH out of the search; a PowerShell installed there would
        // otherwise run in place of /bin/sh.
        places->process_path = "";
        (void)app.state().manage(places);
    }
    // Builds the arguments both commands share; a key in `extra` is added or replaces the one set
    // here. `cmd` is a std::string so that a text with a NUL inside arrives whole.
    Json args(const std::string& cmd, std::uint32_t ch, Json extra = Json::object()) const {
        Json a{{"cmd", cmd}, {"ch", CommandApp::channel_ref(ch)}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    // PATH is set last and replaces one given in `more`. The fixture's folder stands first, ahead
    // of any installed pwsh; the system folders must follow, since the command texts use tools
    // such as sleep.
    Json overlay_path(const PwshDir& dir, Json more = Json::object()) const {
        more["PATH"] = dir.dir.native() + ":/usr/bin:/bin";
        return more;
    }
    tolvarin::testing::TempDir tmp;
    std::shared_ptr<local::InterpreterPlaces> places = std::make_shared<local::InterpreterPlaces>();
    CommandApp app;
};

// Shows both halves of the overlay: its PATH decides which interpreter is found, and its other
// variables reach the command. The second call shows that neither stays behind for a later
// exec_local.
TEST_F(ExecLocal, FixturePwshOnTheOverlayPathGetsTheArgumentsAndTheOverlay) {
    const PwshDir pwsh(tmp.path() / "overlay");
    const auto ch = app.new_channel_id();
    const std::string cmd = "echo out; echo err >&2; echo \"$ONLY_HERE\"";
    auto answer =
        app.call("exec_agent_cli",
                 args(cmd, ch, {{"environment", overlay_path(pwsh, {{"ONLY_HERE", "overlaid"}})}}),
                 "main", 20s);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.json(), 0);
    // Standard error shares the pipe, in write order and unmarked.
    EXPECT_EQ(app.bytes_sent(ch), "out\nerr\noverlaid\n");
    // The first element is the full path under which the fixture was found. The command text
    // travels as one final argument with the encoding prefix joined to its front, which is why the
    // fixture takes its last argument and strips that prefix.
    const std::vector<std::string> expected = {(pwsh.dir / "pwsh").native(),
                                               "-NoLogo",
                                               "-NoProfile",
                                               "-NonInteractive",
                                               "-ExecutionPolicy",
                                               "Bypass",
                                               "-Command",
                                               std::string(local::kEncodingPrefix) + cmd};
    EXPECT_EQ(pwsh.argv(), expected);
    // exec_local passes no overlay: the application's environment as it is.
    const auto plain = app.new_channel_id();
    // The brackets make an unset variable visible: the output is "[]" and not a bare newline. No
    // place holds a pwsh for this call, so /bin/sh runs the text, without the prefix.
    auto local = app.call("exec_local", args("echo \"[$ONLY_HERE]\"", plain), "main", 20s);
    ASSERT_TRUE(local.ok) << local.text;
    EXPECT_EQ(app.bytes_sent(plain), "[]\n");
}

// Every row prints the same "ran", so the output cannot tell who ran it; the `argv` files of the
// four fixtures do.
TEST_F(ExecLocal, TheInterpreterIsSearchedInOrderElseTheShellRunsTheTextAlone) {
    const PwshDir overlay(tmp.path() / "overlay");
    const PwshDir exe(tmp.path() / "exe");
    const PwshDir system(tmp.path() / "system");
    const PwshDir path(tmp.path() / "path");
    struct Case {
        const char* what;
        bool use_overlay;
        std::optional<fs::path> exe_dir;
        std::vector<fs::path> system_dirs;
        std::string process_path;
        const PwshDir* winner;  // nullptr: /bin/sh
    };
    const fs::path none = tmp.path() / "empty";
    // Each row takes away the place that won the row before and leaves the later ones filled. The
    // first row has four candidates and the overlay wins, the second has three and the
    // executable's folder wins, and so on to none. This proves the order, not just that each place
    // is searched.
    const Case cases[] = {
        {"overlay first", true, exe.dir, {system.dir}, path.dir.native(), &overlay},
        {"executable's folder", false, exe.dir, {system.dir}, path.dir.native(), &exe},
        {"system folders", false, none, {none, system.dir}, path.dir.native(), &system},
        // Empty and relative entries are skipped.
        {"process PATH", false, none, {none}, "::relative:" + path.dir.native(), &path},
        {"nowhere", false, none, {none}, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        places->exe_dir = c.exe_dir;
        places->system_dirs = c.system_dirs;
        places->process_path = c.process_path;
        // The fixtures live through all rows, so a record left by an earlier winner would count as
        // a run in this one.
        for (const PwshDir* d : {&overlay, &exe, &system, &path}) d->forget();
        const auto ch = app.new_channel_id();
        Json a = args("echo ran", ch);
        const char* command = "exec_local";
        // The overlay can be given through exec_agent_cli; the other rows use exec_local, where
        // the overlay's fixture must stay unused although it exists.
        if (c.use_overlay) {
            command = "exec_agent_cli";
            a["environment"] = overlay_path(overlay);
        }
        auto answer = app.call(command, a, "main", 20s);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(app.bytes_sent(ch), "ran\n");
        for (const PwshDir* d : {&overlay, &exe, &system, &path})
            EXPECT_EQ(d->ran(), d == c.winner) << d->dir;
    }
}

// No PowerShell is in the places here, so /bin/sh runs each text. A shell ended by a signal is
// reported as 128 plus the signal's number, so `kill -9 $$` gives 128 + 9 = 137.
TEST_F(ExecLocal, ResultIsTheExitCode) {
    tolvarin::testing::LogCapture log;
    struct Case {
        const char* cmd;
        int result;
        const char* output;
    };
    const Case cases[] = {
        {"exit 3", 3, ""},
        {"", 0, ""},
        {"echo only-error >&2", 0, "only-error\n"},
        {"kill -9 $$", 128 + SIGKILL, ""},
        // More than one batch, delivered whole before the answer.
        {"head -c 300000 /dev/zero | tr '\\0' x", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto ch = app.new_channel_id();
        auto answer = app.call("exec_local", args(c.cmd, ch), "main", 20s);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.json(), c.result);
        // A null `output` marks the large case, whose 300000 bytes are built here instead of being
        // written out in the table.
        const std::string expected = c.output ? c.output : std::string(300000, 'x');
        EXPECT_EQ(app.bytes_sent(ch), expected);
    }
    // Length 6 belongs to "exit 3" alone among the cases, so each of these lines must occur
    // exactly once. The request is logged with the timeout as given (None), the end with the one
    // in force (60).
    EXPECT_EQ(log.count("=>exec_local, cmd_len: 6, timeout: None"), 1u) << log.text();
    EXPECT_EQ(log.count("exec_local process ended, command_len: 6, timeout: 60"), 1u);
    EXPECT_EQ(log.count("exit 3"), 0u) << "no command text in the log";
}

// The overlay's fixture hands the text to sh by `exec`, so the interpreter that the limit ends is
// that same process.
TEST_F(ExecLocal, TheTimeLimitEndsTheInterpreterAndBoundsTheWholeCall) {
    tolvarin::testing::LogCapture log;
    const PwshDir pwsh(tmp.path() / "overlay");
    const fs::path pid_file = tmp.path() / "pid";
    struct Case {
        const char* what;
        std::string cmd;
        int timeout;
        int result;
        const char* output;  // nullptr: not checked
    };
    const Case cases[] = {
        {"limit 0", "sleep 30", 0, 1, nullptr},
        // Killed at the limit: what it wrote before is delivered, although the sleep it
        // started keeps the pipe open.
        {"killed", "echo early; sleep 30 & echo $! > " + pid_file.native() + "; wait", 1, 1,
         "early\n"},
        // The interpreter ends at once, but a background child holds the pipe: the call
        // still ends at its limit, with the interpreter's own exit code.
        {"background", "(sleep 30; echo late) & echo $! > " + pid_file.native() + "; echo early", 2,
         0, "early\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by the row before would make end_recorded() signal an id that no longer
        // belongs to this test.
        fs::remove(pid_file);
        const auto ch = app.new_channel_id();
        const auto started = Clock::now();
        auto answer =
            app.call("exec_agent_cli",
                     args(c.cmd, ch, {{"environment", overlay_path(pwsh)}, {"timeout", c.timeout}}),
                     "main", 20s);
        // Taken before the clean-up and the checks, so that it covers the call alone.
        const auto took = Clock::now() - started;
        // Comes before the ASSERT below, which leaves the test when it fails and would leave the
        // recorded sleep running.
        end_recorded(pid_file);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.json(), c.result);
        if (c.output) {
            EXPECT_EQ(app.bytes_sent(ch), c.output);
        }
        // The lower bound matters most for "background": its interpreter exits at once, yet the
        // call must last the full 2 seconds because the pipe is still open. The upper bound (limit
        // plus 5 seconds) is far below the 30 seconds of the sleeps, so waiting for one of them
        // would fail here.
        EXPECT_GE(took, std::chrono::seconds(c.timeout));
        EXPECT_LT(took, std::chrono::seconds(c.timeout) + 5s);
    }
    // Only the "limit 0" row has a text of 8 characters ("sleep 30"). A limit of 0 is logged as
    // Some(0), distinct from None: it is a real limit that ends the run at once.
    EXPECT_EQ(log.count("exec_agent_cli timeout, command_len: 8, timeout: 0"), 1u) << log.text();
    EXPECT_EQ(log.count("=>exec_agent_cli, cmd_len: 8, timeout: Some(0)"), 1u);
}

// The limit ends the command's whole process group, not the interpreter alone: neither the
// sleep running in the foreground nor the one in the background outlives the answer.
TEST_F(ExecLocal, TheTimeLimitEndsEveryProcessTheCommandStarted) {
    const auto ch = app.new_channel_id();
    const auto started = Clock::now();
    // The shell prints its own id first, so the group is known even though the shell is killed.
    // The closing `true` keeps the second sleep from being the last command, which some shells run
    // in their own process instead of a child.
    auto answer =
        app.call("exec_local", args("echo $$; sleep 1007 & sleep 1009; true", ch, {{"timeout", 1}}),
                 "main", 20s);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.json(), 1);
    EXPECT_LT(Clock::now() - started, 5s);
    const pid_t group = std::stoi(app.bytes_sent(ch));  // the interpreter leads the group
    std::vector<tolvarin::testing::ProcessRow> left;
    // Processes may take a moment to vanish after the kill, hence the polling. `left` keeps the
    // last scan, for the failure message and for the loop below.
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] {
            left = tolvarin::testing::live_in_group(group);
            return left.empty();
        },
        5s))
        << tolvarin::testing::describe(left);
    // Does something only when the check above failed: it ends the survivors so that they do not
    // sleep on after the test.
    for (const auto& r : left) ::kill(r.pid, SIGKILL);
}

TEST_F(ExecLocal, AnUnpassableTextOrOverlayIsRefusedAndNothingRuns) {
    tolvarin::testing::LogCapture log;
    const PwshDir pwsh(tmp.path() / "overlay");
    using namespace std::string_literals;
    struct Case {
        // Both the text and the overlay need strings that carry their length: the `s` suffix keeps
        // the NUL and what follows it, where a plain literal would end at "echo a".
        std::string cmd;
        Json environment;
        const char* message;
    };
    // One row for each place a bad byte can hide: the text, a variable's value, and its name. The
    // last row has no NUL, but a name with '=' in it would be split at the wrong spot in a
    // NAME=value entry.
    const Case cases[] = {
        {"echo a\0b"s, overlay_path(pwsh),
         "Unknown error: spawn child: nul byte found in provided data"},
        {"echo a", overlay_path(pwsh, {{"X", "a\0b"s}}),
         "Unknown error: spawn child: nul byte found in provided data"},
        {"echo a", overlay_path(pwsh, {{"X\0Y"s, "v"}}),
         "Unknown error: spawn child: nul byte found in provided data"},
        {"echo a", overlay_path(pwsh, {{"A=B", "v"}}),
         "Unknown error: spawn child: invalid environment variable name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto ch = app.new_channel_id();
        auto answer = app.call("exec_agent_cli", args(c.cmd, ch, {{"environment", c.environment}}),
                               "main", 20s);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json()["message"], c.message) << answer.text;
        // No forget() is needed between rows, since the fixture must not run in any of them.
        EXPECT_FALSE(pwsh.ran());
        EXPECT_EQ(app.bytes_sent(ch), "");
    }
    // The same refusal without an overlay, where /bin/sh would have been the interpreter. The
    // length logged is 3: the NUL counts as a character of the text.
    auto nul = app.call("exec_local", args("a\0b"s, app.new_channel_id()), "main", 20s);
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(log.count("exec_local failed: Unknown error: spawn child: nul byte found in "
                        "provided data, cmd_len: 3, timeout: None"),
              1u)
        << log.text();
}

// First the command's answer is compared with its parts, called directly on a freshly read
// environment block; the table then fixes how those parts choose, independent of the machine.
TEST_F(ExecLocal, AgentCliEnvironmentIsTheUsersLoginPath) {
    auto answer = app.call("resolve_agent_cli_environment", Json::object(), "main", 20s);
    ASSERT_TRUE(answer.ok) << answer.text;
    auto block = term::windows::user_environment(std::nullopt);
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(answer.json(),
              Json(local::agent_cli_environment(term::windows::parse_env_block(block->bytes))));
    EXPECT_FALSE(answer.json()["PATH"].get<std::string>().empty());

    using Pairs = term::windows::EnvPairs;
    // Names are compared whole and without regard to case, and the answer's key is spelled PATH:
    // "Path" before "PATH" yields "/tools". PATHS and PAT do not match, and a missing or empty
    // path gives an empty object rather than an empty entry.
    const std::vector<std::pair<Pairs, Json>> cases = {
        {{{"HOME", "/h"}, {"Path", "/tools"}, {"PATH", "/later"}}, {{"PATH", "/tools"}}},
        // The first one found decides, even when it is empty.
        {{{"path", ""}, {"PATH", "/later"}}, Json::object()},
        {{{"PATHS", "/x"}, {"PAT", "/y"}}, Json::object()},
        {{}, Json::object()},
    };
    for (const auto& [pairs, expected] : cases) {
        SCOPED_TRACE(expected.dump());
        EXPECT_EQ(Json(local::agent_cli_environment(pairs)), expected);
    }
}

// An argument is quoted when it is empty or holds white space. In `a\"b` the backslash stands
// before a quote, so it is doubled and one more escapes the quote: three backslashes, without
// surrounding quotes. In `C:\my dir\` the last one is doubled, or it would escape the closing
// quote; `C:\dir\` needs no quotes and stays as it is.
TEST(QuoteCommandLine, QuotesAsTheWindowsSplitterReverses) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, R"("C:\p\pwsh.exe")"},
        {{"plain", ""}, R"("C:\p\pwsh.exe" plain "")"},
        {{"two words", "tab\there"}, "\"C:\\p\\pwsh.exe\" \"two words\" \"tab\there\""},
        {{R"(say "hi")"}, R"("C:\p\pwsh.exe" "say \"hi\"")"},
        {{R"(a\"b)"}, R"("C:\p\pwsh.exe" a\\\"b)"},
        // Backslashes are doubled only before a quote or the closing quote.
        {{R"(C:\dir\)", R"(C:\my dir\)"}, R"("C:\p\pwsh.exe" C:\dir\ "C:\my dir\\")"},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(local::quote_command_line(R"(C:\p\pwsh.exe)", args), expected);
    }
}

}  // namespace
}  // namespace tolvarin::exec
