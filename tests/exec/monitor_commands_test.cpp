// monitor_start and monitor_stop through the real dispatcher: the argument checks in their
// order, one run per identifier, stop and its waiters, and the local mode's ticks, misses and
// stop during a measurement (with scripted measurements where the count matters).
#include "exec/monitor/monitor_commands.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "core/runtime.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "exec/monitor/monitor_task.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::exec::monitor {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
// The event that reports the end of a run, with its identifier, whether it was cancelled and the
// error if there was one. The tests count these events to show that a run ends once.
constexpr std::string_view kEnded = "monitor-task-ended";

// Measurements that follow a script: true a sample, false a miss; after the script, samples.
// A hold makes the next measurement wait until released.
struct Script {
    std::mutex mutex;
    // Serves both directions: measure() signals that it has arrived, release() that it may go on.
    // Hence notify_all and a predicate on each wait.
    std::condition_variable cv;
    std::deque<bool> steps;
    bool hold = false;
    bool holding = false;  // a measurement waits in the hold
    // Counted on entry, so a measurement still waiting in the hold is included.
    int calls = 0;

    // Runs on the thread that measures, not on the test's. The collector comes in by value and
    // goes back inside the result, so whatever it has gathered passes on to the next measurement.
    SampleResult measure(MonitorCollector c) {
        std::unique_lock lock(mutex);
        ++calls;
        // Set before the notification, so that a test woken by it already sees that the
        // measurement is held. The wait below gives up the lock, which lets the test and release()
        // take it.
        holding = hold;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        holding = false;
        bool good = true;
        if (!steps.empty()) {
            good = steps.front();
            steps.pop_front();
        }
        SampleResult r{std::move(c), std::nullopt};
        // A result without a sample is a miss. This sample has 4 processors, 1 of 2 MB of memory
        // in use, no traffic and 50 % load, which is the line
        // OneRunPerIdentifierAndStopWaitsForTheEnd expects.
        if (good) r.sample = MonitorSample{4, 1, 2, 0, 0, 0, 0, 50.0F};
        return r;
    }
    // Lifts the hold for good: later measurements pass too, unless a test sets it again.
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        cv.notify_all();
    }
};

// Tests change `limits` before they start a run. The objects are shared with the application's
// state, so a test can look into the table that the commands work on.
struct MonitorCommands : ::testing::Test {
    void SetUp() override {
        (void)app.state().manage(ssh);
        (void)app.state().manage(terminals);
        (void)app.state().manage(monitors);
        monitors->limits.proc_root = proc.path();  // empty: every real measurement misses
        // A run waits one period before each measurement, so a short one keeps the tests quick;
        // tests where time or the number of measurements matters set their own.
        monitors->limits.sample_period = 20ms;
    }
    void TearDown() override {
        // Every run ends before the application goes.
        std::vector<std::string> ids;
        {
            // The lock covers just the copying of the identifiers. The stops are called after it
            // is given up, because a run has to take its entry out of this same table before its
            // stop can return.
            std::lock_guard lock(monitors->tasks->mutex);
            for (auto& [id, task] : monitors->tasks->tasks) ids.push_back(id);
        }
        // The answer is not looked at: a run may have ended by itself since the copy, and stopping
        // an unknown identifier succeeds anyway.
        for (auto& id : ids) (void)app.call("monitor_stop", Json{{"taskId", id}}, "main", 20s);
        // A run holds a plain pointer to the application (see the RunInput built in
        // StopBeforeTheRunStartsEndsItAtOnce), so the table must be empty before `app` is
        // destroyed.
        EXPECT_TRUE(tolvarin::testing::eventually(
            [&] {
                std::lock_guard lock(monitors->tasks->mutex);
                return monitors->tasks->tasks.empty();
            },
            10s));
    }
    // The function holds its own reference to the script, so a measurement that outlasts its run,
    // or even the test, still has a valid object to work on.
    void script_measurements() {
        monitors->limits.sample = [s = script](MonitorCollector c) {
            return s->measure(std::move(c));
        };
    }
    // The empty command is accepted in the local mode ("pty"), which runs none. The "ssh" cases
    // that get past the identifier check put their own command in through `extra`.
    Json start_args(const std::string& id, const std::string& mode, std::uint32_t ch,
                    Json extra = Json::object()) const {
        Json a{
            {"taskId", id}, {"mode", mode}, {"command", ""}, {"ch", CommandApp::channel_ref(ch)}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    // The payloads of the runs that have ended, in the order of their events.
    std::vector<Json> ended() const {
        std::vector<Json> out;
        for (const auto& e : app.events_named(kEnded)) out.push_back(Json::parse(e.payload));
        return out;
    }
    // Takes the table's lock because runs remove their entries on other threads.
    bool registered(const std::string& id) const {
        std::lock_guard lock(monitors->tasks->mutex);
        return monitors->tasks->tasks.contains(id);
    }

    tolvarin::testing::TempDir proc;
    CommandApp app;
    std::shared_ptr<conn::SshManager> ssh = std::make_shared<conn::SshManager>();
    std::shared_ptr<term::ssh::SshTerminalManager> terminals =
        std::make_shared<term::ssh::SshTerminalManager>();
    std::shared_ptr<MonitorManager> monitors = std::make_shared<MonitorManager>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

// An identifier has 1 to 128 bytes, each an ASCII letter, a digit or one of the marks in
// "cpu-1.host:22_a". The first two rows stand on either side of the length limit.
TEST(MonitorIdentifier, Rule) {
    struct Case {
        std::string id;
        bool ok;
    };
    const Case cases[] = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"cpu-1.host:22_a", true},
        {"with space", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"tab\t", false},
        {"Z9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_monitor_id(c.id), c.ok);
    }
}

TEST(MonitorCommand, RunnableCommandNeedsNonSpaceAndNoNul) {
    struct Case {
        std::string text;
        bool ok;
    };
    // White space is judged by code point, not by byte: "\xe3\x80\x80" is one space (U+3000), and
    // a single other character after it makes the text runnable. The NUL row passes its length, 6,
    // because a plain literal would end after "echo" and be accepted.
    const Case cases[] = {
        {"uptime", true},
        {"", false},
        {" \t\r\n\v\f", false},
        {"\xe3\x80\x80\xc2\xa0\xe2\x80\x83\xc2\x85", false},  // U+3000, U+00A0, U+2003, U+0085
        {"\xe3\x80\x80x", true},
        {std::string("echo\0x", 6), false},
        {"\xe2\x80\x8b", true},  // U+200B is no White_Space
        {"\xff", true},          // not UTF-8: a byte that is no space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_runnable_command(c.text), c.ok);
    }
}

TEST_F(MonitorCommands, StartChecksInOrder) {
    tolvarin::testing::LogCapture log;
    struct Case {
        const char* what;
        Json args;
        const char* code;
        const char* message;
        bool logs_request;
    };
    const auto ch = app.new_channel_id();
    // The rows follow the order of the checks: identifier, command, presence of a session key, its
    // form, and last the lookup. The first row also has an empty command, yet the identifier is
    // what is reported. In the fourth, the bad sshSessionId is an error even though a well-formed
    // connectionId is there to fall back on.
    const Case cases[] = {
        {"bad task id", start_args("a b", "ssh", ch), "invalid-parameter",
         "Invalid parameter: invalid monitor identifier", false},
        {"spaces", start_args("m1", "ssh", ch, {{"command", "  \t"}, {"sshSessionId", "t"}}),
         "invalid-parameter", "Invalid parameter: invalid monitor command", true},
        {"no session", start_args("m1", "ssh", ch, {{"command", "uptime"}}), "missing-parameter",
         "Missing required parameter: sshSessionId", true},
        {"bad key, no fall-back",
         start_args("m1", "ssh", ch,
                    {{"command", "uptime"}, {"sshSessionId", "x/y"}, {"connectionId", "t"}}),
         "invalid-parameter", "Invalid parameter: invalid monitor identifier", true},
        {"unknown key",
         start_args("m1", "ssh", ch, {{"command", "uptime"}, {"connectionId", "gone"}}),
         "not-found", "Resource not found: ssh channel `gone`", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = app.call("monitor_start", c.args, "main", 10s);
        ASSERT_FALSE(answer.ok) << answer.text;
        EXPECT_EQ(answer.json()["code"], c.code);
        EXPECT_EQ(answer.json()["message"], c.message);
    }
    // Five rows, of which four carry the key m1: the request is logged after the identifier check,
    // so a malformed identifier does not get into the log.
    EXPECT_EQ(log.count("monitor_start requested, key=m1, mode=Ssh"), 4u) << log.text();
    EXPECT_EQ(log.count("monitor_start requested, key=a b"), 0u);
    EXPECT_EQ(log.count("monitor_start: ssh session `gone` unavailable: Resource not found: ssh "
                        "channel `gone`, key=m1"),
              1u);
    EXPECT_EQ(log.count("=>monitor"), 0u) << "no command-logging templates";
    // A mode outside the two is refused by the argument reading.
    auto bad = app.call("monitor_start", start_args("m1", "shell", ch), "main", 10s);
    // This error is a plain text, without the code and message of the errors above, because it
    // arises before the command itself runs.
    EXPECT_NE(bad.string().find("invalid args `mode` for command `monitor_start`"),
              std::string::npos)
        << bad.text;
    // A refused start leaves nothing behind: no event for a run that did not begin, and no entry
    // that would block the identifier.
    EXPECT_TRUE(ended().empty());
    EXPECT_FALSE(registered("m1"));
    // monitor_stop checks the identifier too, and knows nothing of unknown ones.
    auto stop_bad = app.call("monitor_stop", Json{{"taskId", std::string(129, 'x')}});
    EXPECT_EQ(stop_bad.json()["message"], "Invalid parameter: invalid monitor identifier");
    auto stop_unknown = app.call("monitor_stop", Json{{"taskId", "never"}});
    EXPECT_TRUE(stop_unknown.ok);
    EXPECT_TRUE(stop_unknown.json().is_null());
}

TEST_F(MonitorCommands, OneRunPerIdentifierAndStopWaitsForTheEnd) {
    tolvarin::testing::LogCapture log;
    script_measurements();
    const auto ch = app.new_channel_id();
    auto first = app.call("monitor_start", start_args("cpu", "pty", ch), "main", 10s);
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_TRUE(first.json().is_null());
    // Two lines, to show that the run goes on after its first tick and is still there for the
    // second start below.
    ASSERT_TRUE(app.wait_messages(ch, 2, 10s));
    EXPECT_EQ(app.messages(ch)[0].bytes_as_string(),
              "\x1b]1337;monitor;cpu_usage:50.0;cpu_num:4;mem_usage:1/2,MB;net_rx:0,KB;net_tx:0,"
              "KB;disk_rx:0,KB;disk_tx:0,KB\x07");
    // The refusal must not disturb the run already there; the stops below still find it and end
    // it.
    auto again = app.call("monitor_start", start_args("cpu", "pty", app.new_channel_id()));
    EXPECT_EQ(again.json()["message"], "Resource already exists: monitor task");

    // Two stops at once: one signal, both return once the run has ended and cleaned up.
    auto stop1 = app.start("monitor_stop", Json{{"taskId", "cpu"}});
    // start() does not wait for the answer as call() does, so both stops are under way before
    // either is awaited.
    auto stop2 = app.start("monitor_stop", Json{{"taskId", "cpu"}});
    const auto a1 = stop1.wait(10s);
    const auto a2 = stop2.wait(10s);
    ASSERT_TRUE(a1.ok && a2.ok) << a1.text << a2.text;
    // Checked without polling, on purpose: a stop may answer only after the run has removed its
    // entry.
    EXPECT_FALSE(registered("cpu"));
    const auto events = ended();
    // Two stops, yet one event: the second joined the end that the first had asked for.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(app.events_named(kEnded)[0].payload,
              R"({"taskId":"cpu","exitCode":null,"cancelled":true,"error":null})");
    EXPECT_EQ(log.count("monitor local-native started, key=cpu"), 1u) << log.text();
    EXPECT_EQ(log.count("monitor local-native cancelled, key=cpu"), 1u);

    // The identifier is free again.
    auto restart = app.call("monitor_start", start_args("cpu", "pty", app.new_channel_id()));
    EXPECT_TRUE(restart.ok) << restart.text;
    // Once that run is stopped, a further stop finds nothing.
    EXPECT_TRUE(app.call("monitor_stop", Json{{"taskId", "cpu"}}).ok);
    // Unlike a second start, a second stop is no error; it answers null at once.
    EXPECT_TRUE(app.call("monitor_stop", Json{{"taskId", "cpu"}}).json().is_null());
}

TEST_F(MonitorCommands, FirstLineComesOnePeriodAfterTheStart) {
    script_measurements();
    // Long enough to tell a first line sent at the start from one sent a period later.
    monitors->limits.sample_period = 400ms;
    const auto ch = app.new_channel_id();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.call("monitor_start", start_args("p", "pty", ch)).ok);
    ASSERT_TRUE(app.wait_messages(ch, 1, 10s));
    const auto first = std::chrono::steady_clock::now() - started;
    // The clock starts before the call, so the time cannot come out shorter than the period; the
    // 10 ms below 400 are slack for the timer.
    EXPECT_GE(first, 390ms);
    EXPECT_LT(first, 2s);
}

TEST_F(MonitorCommands, TwentyNineMissesThenASampleStartTheCountAgain) {
    tolvarin::testing::LogCapture log;
    script_measurements();
    {
        // Two rounds of 29 misses and a sample, then 30 misses: 2 × 30 + 30 = 90 measurements and
        // 2 lines. If a sample did not reset the count, the 30th miss would come at measurement 31
        // and end the run there, after one line.
        std::lock_guard lock(script->mutex);
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 29; ++i) script->steps.push_back(false);
            script->steps.push_back(true);
        }
        for (int i = 0; i < 30; ++i) script->steps.push_back(false);
    }
    monitors->limits.sample_period = 2ms;
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(app.call("monitor_start", start_args("miss", "pty", ch)).ok);
    ASSERT_TRUE(app.wait_event(kEnded, 1, 20s));
    // Exactly 90 also shows that nothing is measured after giving up.
    EXPECT_EQ(script->calls, 90);
    EXPECT_EQ(app.messages(ch).size(), 2u);
    EXPECT_EQ(app.events_named(kEnded)[0].payload,
              R"({"taskId":"miss","exitCode":null,"cancelled":false,)"
              R"("error":"Failed to open resource: monitor metrics unavailable"})");
    EXPECT_EQ(log.count("monitor local-native giving up after 30 consecutive misses, key=miss"), 1u)
        << log.text();
    EXPECT_EQ(
        log.count("monitor task failed: Failed to open resource: monitor metrics unavailable"), 1u);
    // The event may arrive before the run has removed its entry. No stop has waited for that here,
    // so the test polls.
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return !registered("miss"); }, 5s));
}

TEST_F(MonitorCommands, RealSamplerOnAnEmptyTreeMissesAndGivesUp) {
    // The measuring function is left as it is, so the real one reads the empty folder set up as
    // proc_root. Thirty misses at 2 ms end the run quickly.
    monitors->limits.sample_period = 2ms;
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(app.call("monitor_start", start_args("empty", "pty", ch)).ok);
    ASSERT_TRUE(app.wait_event(kEnded, 1, 20s));
    EXPECT_TRUE(app.messages(ch).empty());
    EXPECT_NE(app.events_named(kEnded)[0].payload.find("monitor metrics unavailable"),
              std::string::npos);
}

TEST_F(MonitorCommands, StopDuringAMeasurementDropsIt) {
    tolvarin::testing::LogCapture log;
    script_measurements();
    // Set before the start, so that the very first measurement is caught in the hold.
    script->hold = true;
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(app.call("monitor_start", start_args("busy", "pty", ch)).ok);
    {
        std::unique_lock lock(script->mutex);
        // Without this wait the stop could arrive between two ticks, which is the other way a run
        // ends, already covered by OneRunPerIdentifierAndStopWaitsForTheEnd.
        ASSERT_TRUE(script->cv.wait_for(lock, 10s, [&] { return script->holding; }));
    }
    // The stop returns while the measurement still waits on its thread.
    auto stopped = app.call("monitor_stop", Json{{"taskId", "busy"}}, "main", 10s);
    EXPECT_TRUE(stopped.ok) << stopped.text;
    // Still held, so the stop cannot have waited for the measurement to finish.
    EXPECT_TRUE(script->holding);
    // Lets the measuring thread go; it would otherwise wait in the hold for ever.
    script->release();
    EXPECT_EQ(app.events_named(kEnded).at(0).payload,
              R"({"taskId":"busy","exitCode":null,"cancelled":true,"error":null})");
    // The "cancelled" line belongs to a stop that arrives between ticks. A stop during a
    // measurement ends the run without it, though the event reports cancelled in both cases.
    EXPECT_EQ(log.count("monitor local-native cancelled"), 0u) << log.text();
    EXPECT_TRUE(app.messages(ch).empty());
}

TEST_F(MonitorCommands, StopBeforeTheRunStartsEndsItAtOnce) {
    // A mode "ssh" run without a connection would fail at once with missing-parameter; a stop
    // that is already pending wins before the mode is even looked at.
    auto reg = register_task(*monitors->tasks, "early", runtime::io().get_executor());
    ASSERT_TRUE(reg);
    // Raised before spawn_run(), so the stop is pending when the run first looks. What it returns
    // is the flag that turns true once the run has cleaned up.
    auto done = signal_stop(*monitors->tasks, "early");
    ASSERT_TRUE(done);
    // Built by hand, as monitor_start would leave no gap between registering and running in which
    // to place the stop. The null pointer is the missing connection. The guard takes the entry's
    // token and its done flag, so it is the run's end that frees the identifier.
    RunInput input{&app,
                   "early",
                   MonitorMode::Ssh,
                   "uptime",
                   shell::Channel{},
                   std::move(reg->stop),
                   nullptr,
                   MonitorTaskGuard("early", monitors->tasks, reg->token, std::move(reg->done)),
                   monitors->limits};
    spawn_run(std::move(input));
    ASSERT_TRUE(app.wait_event(kEnded, 1, 10s));
    EXPECT_EQ(app.events_named(kEnded)[0].payload,
              R"({"taskId":"early","exitCode":null,"cancelled":true,"error":null})");
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return done->is_true(); }, 5s));
    // Checked directly after the flag: the entry must be gone before the flag is raised, since a
    // waiting stop promises a free identifier.
    EXPECT_FALSE(registered("early"));
}

// Cleanup goes by token, not by identifier alone. Otherwise an old run that finishes late would
// remove the entry of the run that took its identifier, and that one could no longer be stopped.
TEST(MonitorRegistry, OldRunsCleanupLeavesTheNewEntryAndStillRaisesItsFlag) {
    MonitorTable table;
    auto ex = boost::asio::system_executor();
    auto old_run = register_task(table, "x", ex);
    ASSERT_TRUE(old_run);
    EXPECT_FALSE(register_task(table, "x", ex));
    // Copied before the entry is erased, as a waiting stop would hold it.
    DoneFlag::Receiver old_done = table.tasks.at("x").done;
    // The old entry goes (as if its cleanup had run in another way), a new run takes the id.
    table.tasks.erase("x");
    auto new_run = register_task(table, "x", ex);
    ASSERT_TRUE(new_run);
    {
        // The guard cleans up when the block ends. The table is a local variable, so the
        // shared_ptr gets a deleter that does nothing; the usual one would try to free it.
        MonitorTaskGuard guard("x", std::shared_ptr<MonitorTable>(&table, [](MonitorTable*) {}),
                               old_run->token, std::move(old_run->done));
    }
    // The old run's waiters must be woken even though its entry is gone, or their stops would not
    // return.
    EXPECT_TRUE(old_done.is_true());
    ASSERT_TRUE(table.tasks.contains("x"));
    // The token, not just the presence of "x", shows that the entry is the new run's and was left
    // untouched.
    EXPECT_EQ(table.tasks.at("x").token, new_run->token);
    // The new run's own guard removes it.
    MonitorTaskGuard(std::string("x"), std::shared_ptr<MonitorTable>(&table, [](MonitorTable*) {}),
                     new_run->token, std::move(new_run->done))
        .release();
    EXPECT_TRUE(table.tasks.empty());
}

}  // namespace
}  // namespace tolvarin::exec::monitor
