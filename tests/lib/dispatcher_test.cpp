/*
 * Drives the command dispatcher through a test shell: probe commands are bound under listed names,
 * called as a page would call them, and judged by the answer's text, its ok flag and the captured
 * log. Probes run either at once on the calling thread or as coroutine tasks on a worker. Tasks
 * report through a shared run counter, a release flag and a thread id, and the fixture resets the
 * first two before each of its tests. Expected answers are compared as serialized JSON, so exact
 * wording, quoting and member order count. The death tests at the end cover set-up mistakes that
 * stop the process, each run in a child process.
 */
#include "lib/dispatch/dispatcher.hpp"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/declaration.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::lib {
namespace {

using command::CommandCall;
using command::CommandError;
using command::CommandResult;
using command::PlainFailure;
using command::value;
using shell::Json;
using shell::OrderedJson;
using shell::RawBody;
using shell::testing::Answer;
using tolvarin::testing::CommandApp;
using namespace std::chrono_literals;

// A test shell whose dispatcher has nothing bound: each test binds its own probes.
CommandApp::Options unbound() {
    CommandApp::Options options;
    // Leaving the real commands unbound frees listed names such as "store_get" for probes. With
    // them bound, binding a probe under the same name would panic, as the "binding twice" row
    // below shows.
    options.bind_all = false;
    return options;
}

RawBody raw_body(std::string_view bytes, std::vector<std::pair<std::string, std::string>> headers) {
    RawBody body;
    // std::byte has no implicit conversion from char, so bytes are cast one at a time. The bit
    // pattern is kept even where char is signed.
    for (char c : bytes) body.bytes.push_back(static_cast<std::byte>(c));
    for (auto& [name, value] : headers) body.headers.set(name, value);
    return body;
}

// Answers arrive as serialized JSON, so an expected string needs the same form: pong becomes
// "pong" with its quotes, and inner quotes or backslashes are escaped. The text has to be valid
// UTF-8, because dump() throws on other bytes by default.
std::string json_string(std::string_view text) {
    return Json(text).dump();
}

// Task probes are named coroutines (no capturing lambdas); they report through these.
std::atomic<int> g_task_runs{0};
// Gate for held_task. The test thread sets it while a worker polls it, hence the atomic.
std::atomic<bool> g_release{false};
// Not atomic: held_task writes it before it starts waiting on g_release, and the test reads it
// only after the task's answer has arrived. SetUp does not reset it, so read it only in a test
// that has run held_task.
std::thread::id g_task_thread;

// Tasks take their parameters by value. The coroutine frame then owns them, while a reference
// could dangle once the body suspends.
boost::asio::awaitable<CommandResult> pong_task(std::shared_ptr<CommandCall> /*call*/,
                                                std::optional<Json> /*addrs*/) {
    ++g_task_runs;
    co_return OrderedJson("pong");
}

boost::asio::awaitable<CommandResult> held_task(std::shared_ptr<CommandCall> /*call*/) {
    // Recorded before the first suspension, so this is the thread on which the body began,
    // whatever thread later resumes it.
    g_task_thread = std::this_thread::get_id();
    while (!g_release.load()) co_await runtime::sleep_for(1ms);
    co_return OrderedJson("released");
}

boost::asio::awaitable<CommandResult> port_task(std::shared_ptr<CommandCall> /*call*/,
                                                std::uint16_t port) {
    // Counted before the pause, so a call whose answer has arrived is already in the count.
    ++g_task_runs;
    // A short, varying pause, so that many calls are in flight at once and finish out of order.
    co_await runtime::sleep_for(std::chrono::milliseconds(port % 7));
    co_return OrderedJson(port);
}

// The parameters are filled in the order of the declaration, not of the JSON members: {"new": "b",
// "old": "a"} still answers "a>b".
boost::asio::awaitable<CommandResult> rename_task(std::shared_ptr<CommandCall> /*call*/,
                                                  std::string from, std::string to) {
    ++g_task_runs;
    co_return OrderedJson(from + ">" + to);
}

// Sends four messages, three JSON and one of bytes, before it answers with the channel's id. The
// test can therefore check the order of delivery and that the body got the channel named in the
// call.
boost::asio::awaitable<CommandResult> channel_task(std::shared_ptr<CommandCall> /*call*/,
                                                   std::optional<Json> /*addrs*/,
                                                   shell::Channel ch) {
    ++g_task_runs;
    for (int i = 0; i < 3; ++i) ch.send(OrderedJson{{"n", i}});
    const std::string tail = "tail";
    // The view covers the four characters of `tail` without a terminator. A named local is needed
    // because the view owns nothing; `tail` lives in the coroutine frame until the body ends.
    ch.send_bytes(std::as_bytes(std::span(tail)));
    co_return OrderedJson(ch.id());
}

boost::asio::awaitable<CommandResult> raw_task(std::shared_ptr<CommandCall> /*call*/,
                                               const shell::RawBody* body) {
    // The lookup may find nothing, so the result is tested before it is dereferenced. A missing
    // header is answered as "-", which keeps it apart from a header with an empty value.
    const auto id = body->headers.get("TermId");
    co_return OrderedJson{{"id", id ? std::string(*id) : "-"}, {"len", body->bytes.size()}};
}

// Answers of each form, chosen by the argument "key".
CommandResult answer_by_key(const CommandCall& /*call*/, const std::string& key) {
    // "b" is written before "a" on purpose: a container that sorts its keys would put "a" first,
    // and the expected text would no longer match.
    if (key == "object") return OrderedJson{{"b", 1}, {"a", {1, 2}}};
    if (key == "null") return OrderedJson();
    // The byte 0xff never occurs in valid UTF-8, so this string cannot be serialized strictly.
    if (key == "bad-utf8") return OrderedJson("a\xff");
    if (key == "error") return std::unexpected(CommandError::not_found("x"));
    // A PlainFailure is answered as a bare JSON string, while a CommandError becomes an object
    // with a code and a message.
    if (key == "plain") return std::unexpected(PlainFailure{"agent host request is unavailable"});
    // Reached only by a key that the branches above do not know, so a mistyped row shows up as a
    // failed answer instead of passing as null.
    return std::unexpected(CommandError::internal_error("unexpected key"));
}

// Owns `call` and `key` in its frame and hands them by reference to answer_by_key, which finishes
// before the frame does. Both modes thus share one set of answers.
boost::asio::awaitable<CommandResult> answer_by_key_task(std::shared_ptr<CommandCall> call,
                                                         std::string key) {
    co_return answer_by_key(*call, key);
}

// "ping" as its area declares it: an address list and a channel.
command::Declaration ping_probe(auto body) {
    // After the call itself, the body receives one parameter per declared argument, in this order.
    // "addrs" may be left out of a call because it is optional; "ch" may not.
    return command::task("ping", command::unlogged("tolvarin_desktop_lib::conn::ping"), body,
                         value<std::optional<Json>>("addrs"), command::channel("ch"));
}

class DispatcherTest : public ::testing::Test {
  protected:
    // The globals outlive a test when several run in one process. If g_release stayed true after
    // the worker test, a later held_task would finish without being held.
    void SetUp() override {
        g_task_runs = 0;
        g_release = false;
    }
};

TEST_F(DispatcherTest, OnlyBoundWholeNamesAreHandled) {
    CommandApp app(unbound());
    // This body takes the channel because the declaration supplies one, but pong_task does not.
    // The lambda captures nothing and is no coroutine itself: it moves the arguments into
    // pong_task's frame and returns that task.
    app.dispatcher().bind(ping_probe(
        [](std::shared_ptr<CommandCall> call, std::optional<Json> addrs, shell::Channel /*ch*/) {
            return pong_task(std::move(call), std::move(addrs));
        }));

    struct Row {
        const char* name;
        bool ok;
        std::string answer;
    };
    // Names match whole and with their case, and they are not trimmed. "ping " is echoed with its
    // trailing space, which is why its message has two spaces before "not".
    const Row rows[] = {
        {"ping", true, json_string("pong")},
        {"Ping", false, json_string("Command Ping not found")},
        {"ping ", false, json_string("Command ping  not found")},
        {"pin", false, json_string("Command pin not found")},
        {"no_such_command", false, json_string("Command no_such_command not found")},
        // Listed but not bound yet: nothing pretends to work.
        {"log", false, json_string("Command log not found")},
    };
    // The channel reference is needed for the "ping" row, which would otherwise fail on its
    // arguments. The unknown names get the same arguments, so the name alone decides their
    // outcome.
    const Json args{{"ch", CommandApp::channel_ref(app.new_channel_id())}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer answer = app.call(row.name, args);
        // An unknown name has to be answered with a failure, not left pending.
        EXPECT_FALSE(answer.timed_out);
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.text, row.answer);
    }
    // Of the six calls only "ping" may reach the body.
    EXPECT_EQ(g_task_runs.load(), 1);
    EXPECT_TRUE(app.dispatcher().is_bound("ping"));
    EXPECT_FALSE(app.dispatcher().is_bound("log"));
    EXPECT_FALSE(app.dispatcher().is_bound("Ping"));
}

TEST_F(DispatcherTest, RegisteredBindingsAreBound) {
    // Default options bind the application's own commands, so "log" is bound here although it is
    // not in the unbound shell above.
    CommandApp app;
    EXPECT_TRUE(app.dispatcher().is_bound("log"));
}

TEST_F(DispatcherTest, AtOnceRunsInsideTheHandlerOnTheCallingThread) {
    CommandApp app(unbound());
    // The lambda may capture this local by reference and write it without locking, because an
    // at-once body has finished before start() returns.
    std::thread::id ran_on;
    app.dispatcher().bind(command::at_once(
        "store_get", command::unlogged("tolvarin_desktop_lib::util::store"),
        [&](CommandCall&, const std::string&) -> CommandResult {
            ran_on = std::this_thread::get_id();
            return OrderedJson("done");
        },
        value<std::string>("key")));
    const auto pending = app.start("store_get", Json{{"key", "k"}});
    // Answered before start() returned, without the test thread pumping anything.
    EXPECT_TRUE(pending.answered());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // A zero wait leaves no time for late work, so the answer must already be there.
    EXPECT_EQ(pending.wait(0ms).text, json_string("done"));
}

TEST_F(DispatcherTest, TaskRunsOnAWorkerAndTheHandlerDoesNotWait) {
    CommandApp app(unbound());
    app.dispatcher().bind(command::task(
        "pty_shells", command::unlogged("tolvarin_desktop_lib::term::local"), &held_task));
    const auto pending = app.start("pty_shells", Json::object());
    // held_task cannot finish while g_release is false, so this check does not depend on how fast
    // the worker is.
    EXPECT_FALSE(pending.answered());
    // A wait that times out does not use up the pending call: the wait after the release still
    // receives the answer.
    EXPECT_TRUE(pending.wait(30ms).timed_out);
    // Must come before the next wait, since held_task polls until the flag is set and would not
    // answer otherwise.
    g_release = true;
    const Answer answer = pending.wait();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, json_string("released"));
    EXPECT_NE(g_task_thread, std::this_thread::get_id());
    // The answer leaves before the task's frame ends, and the count drops with the frame.
    EXPECT_TRUE(app.wait_until([&] { return app.dispatcher().in_flight() == 0U; }, 5s));
}

TEST_F(DispatcherTest, ManyTasksInFlightGetTheirOwnAnswers) {
    CommandApp app(unbound());
    app.dispatcher().bind(command::task("port_available",
                                        command::logged("tolvarin_desktop_lib::util::system"),
                                        &port_task, value<std::uint16_t>("port")));
    std::vector<shell::testing::PendingCall> calls;
    // Ports 1000 to 1199 make 200 calls with pauses of 0 to 6 ms. Port 1000 pauses 6 ms (1000 % 7)
    // and port 1001 none, so the second call can overtake the first.
    for (int port = 1000; port < 1200; ++port) {
        calls.push_back(app.start("port_available", Json{{"port", port}}));
    }
    // Waits in the order of starting, not of finishing. Call 3 must answer "1003"; an answer
    // delivered to the wrong call would show another port.
    for (int i = 0; i < 200; ++i) {
        const Answer answer = calls[static_cast<std::size_t>(i)].wait();
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, std::to_string(1000 + i));
    }
    EXPECT_EQ(g_task_runs.load(), 200);
}

TEST_F(DispatcherTest, ArgumentErrorsUseTheShellTextsAndRunNothing) {
    CommandApp app(unbound());
    // A plain int is enough because the at-once body runs on the test thread. The tasks run on
    // workers and count through the atomic g_task_runs.
    int at_once_runs = 0;
    app.dispatcher().bind(command::at_once(
        "app_set_blocking_state", command::unlogged("tolvarin_desktop_lib::tray"),
        [&](CommandCall&, bool flag) -> CommandResult {
            ++at_once_runs;
            return OrderedJson(flag);
        },
        value<bool>("hasBlocking")));
    app.dispatcher().bind(command::task("port_available",
                                        command::logged("tolvarin_desktop_lib::util::system"),
                                        &port_task, value<std::uint16_t>("port")));
    app.dispatcher().bind(
        command::task("file_rename", command::logged("tolvarin_desktop_lib::file::local"),
                      &rename_task, value<std::string>("old"), value<std::string>("new")));

    const std::string blocking =
        "invalid args `hasBlocking` for command `app_set_blocking_state`: ";
    const std::string port = "invalid args `port` for command `port_available`: ";
    const std::string range = "expected an integer from 0 to 65535";
    struct Row {
        const char* command;
        std::optional<Json> args;  // nothing: a raw body
        bool ok;
        std::string answer;
    };
    // The rows fix several rules. Keys match by case, extra keys are ignored, and null does not
    // count as a missing key. A port is never wrapped, truncated or converted: 70000, -1, 22.5 and
    // true are refused by value, while "22" fails with the JSON library's type error. The limits 0
    // and 65535 are accepted.
    const std::vector<Row> rows = {
        {"app_set_blocking_state", Json::object(), false,
         json_string(blocking + "command app_set_blocking_state missing required key hasBlocking")},
        {"app_set_blocking_state", Json::array({true}), false,
         json_string(blocking + "command app_set_blocking_state missing required key hasBlocking")},
        {"app_set_blocking_state", std::nullopt, false,
         json_string(blocking +
                     "command app_set_blocking_state expected a value for key hasBlocking but the "
                     "IPC call used a bytes payload")},
        {"app_set_blocking_state", Json{{"hasBlocking", "yes"}}, false,
         json_string(blocking +
                     "[json.exception.type_error.302] type must be boolean, but is string")},
        {"app_set_blocking_state", Json{{"hasBlocking", nullptr}}, false,
         json_string(blocking +
                     "[json.exception.type_error.302] type must be boolean, but is null")},
        {"app_set_blocking_state", Json{{"hasblocking", true}}, false,
         json_string(blocking + "command app_set_blocking_state missing required key hasBlocking")},
        {"app_set_blocking_state", Json{{"hasBlocking", true}, {"extra", 1}}, true, "true"},
        {"port_available", Json{{"port", 70000}}, false,
         json_string(port + "invalid value: 70000, " + range)},
        {"port_available", Json{{"port", -1}}, false,
         json_string(port + "invalid value: -1, " + range)},
        {"port_available", Json{{"port", 22.5}}, false,
         json_string(port + "invalid value: 22.5, " + range)},
        {"port_available", Json{{"port", true}}, false,
         json_string(port + "invalid value: true, " + range)},
        {"port_available", Json{{"port", "22"}}, false,
         json_string(port + "[json.exception.type_error.302] type must be number, but is string")},
        {"port_available", Json{{"port", 65535}}, true, "65535"},
        {"port_available", Json{{"port", 0}}, true, "0"},
        // Extracted in parameter order: the first missing key is named.
        {"file_rename", Json::object(), false,
         json_string("invalid args `old` for command `file_rename`: command file_rename missing "
                     "required key old")},
        {"file_rename", Json{{"old", "a"}}, false,
         json_string("invalid args `new` for command `file_rename`: command file_rename missing "
                     "required key new")},
        {"file_rename", Json{{"new", "b"}, {"old", "a"}}, true, json_string("a>b")},
    };
    // Derived from the rows so that adding one needs no second edit. At present four rows are ok:
    // one flag, two ports and one rename.
    int expected_runs = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args ? row.args->dump() : "raw body");
        // A row without arguments sends a one-byte raw body with no headers, which reaches the
        // value extraction as a payload that has no keys.
        const Answer answer =
            row.args ? app.call(row.command, *row.args) : app.call(row.command, raw_body("x", {}));
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.text, row.answer);
        if (row.ok) ++expected_runs;
    }
    // Both kinds of body are added together: a refused call must reach neither, so the total
    // equals the number of accepted rows.
    EXPECT_EQ(at_once_runs + g_task_runs.load(), expected_runs);
}

TEST_F(DispatcherTest, OptionalArgumentsAreEmptyWhenAbsentOrNull) {
    CommandApp app(unbound());
    app.dispatcher().bind(command::at_once(
        "store_set", command::entry_logged("tolvarin_desktop_lib::util::store"),
        [](CommandCall&, const std::optional<Json>&, const std::optional<std::string>& value)
            -> CommandResult { return OrderedJson(value.value_or("<none>")); },
        command::value<std::optional<Json>>("key"),
        command::value<std::optional<std::string>>("value")));
    struct Row {
        Json args;
        bool ok;
        std::string answer;
    };
    // Being optional relaxes presence, not type: a missing key and null both give an empty
    // optional, but the number 5 is still refused where a string is declared.
    const Row rows[] = {
        {Json::object(), true, json_string("<none>")},
        {Json{{"value", nullptr}}, true, json_string("<none>")},
        {Json{{"value", "x"}}, true, json_string("x")},
        {Json{{"value", 5}}, false,
         json_string(
             "invalid args `value` for command `store_set`: [json.exception.type_error.302] "
             "type must be string, but is number")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        const Answer answer = app.call("store_set", row.args);
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.text, row.answer);
    }
}

TEST_F(DispatcherTest, AnswersOfEachFormInBothModes) {
    CommandApp app(unbound());
    // Here the function is the body itself, called on the calling thread. Below, the same function
    // is reached through a coroutine on a worker, so any difference between the answers comes from
    // the mode.
    app.dispatcher().bind(command::at_once("store_get",
                                           command::unlogged("tolvarin_desktop_lib::util::store"),
                                           &answer_by_key, value<std::string>("key")));
    app.dispatcher().bind(command::task("secret_get",
                                        command::logged("tolvarin_desktop_lib::util::store"),
                                        &answer_by_key_task, value<std::string>("key")));
    struct Row {
        const char* key;
        bool ok;
        std::string answer;
    };
    const Row rows[] = {
        // Member order is kept as the body wrote it.
        {"object", true, R"({"b":1,"a":[1,2]})"},
        {"null", true, "null"},
        // Bytes that are not UTF-8 are answered as U+FFFD instead of failing the answer.
        {"bad-utf8", true, "\"a\xef\xbf\xbd\""},
        {"error", false, R"({"code":"not-found","message":"Resource not found: x"})"},
        {"plain", false, json_string("agent host request is unavailable")},
    };
    // Two commands times five keys give ten calls, and the expected text does not depend on the
    // command.
    for (const char* command : {"store_get", "secret_get"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(command) + " " + row.key);
            const Answer answer = app.call(command, Json{{"key", row.key}});
            EXPECT_EQ(answer.ok, row.ok);
            EXPECT_EQ(answer.text, row.answer);
        }
    }
}

TEST_F(DispatcherTest, CallingWindow) {
    CommandApp app(unbound());
    // "main" exists without being added; the second label shows that the body gets the window that
    // called and not simply the main one.
    app.add_window("dynamic-island");
    // The body dereferences `window` without a check. That relies on the dispatcher refusing a
    // call with no matching window before the body runs, which the last two rows confirm.
    app.dispatcher().bind(command::at_once(
        "window_show", command::logged("tolvarin_desktop_lib::util::window"),
        [](CommandCall&, const std::shared_ptr<shell::Window>& window) -> CommandResult {
            return OrderedJson(window->label());
        },
        command::window()));
    struct Row {
        std::optional<std::string> window;
        bool ok;
        std::string answer;
    };
    // No label at all and a label that belongs to no window are refused with the same text.
    const Row rows[] = {
        {"main", true, json_string("main")},
        {"dynamic-island", true, json_string("dynamic-island")},
        {std::nullopt, false, json_string("current webview is not a WebviewWindow")},
        {"closed-meanwhile", false, json_string("current webview is not a WebviewWindow")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.window.value_or("<none>"));
        // The arguments are empty because the window comes from the origin of the call and not
        // from a JSON key.
        const Answer answer = app.call("window_show", Json::object(), row.window);
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.text, row.answer);
    }
}

TEST_F(DispatcherTest, ChannelArguments) {
    CommandApp app(unbound());
    app.dispatcher().bind(ping_probe(&channel_task));

    const std::uint32_t id = app.new_channel_id();
    const Answer answer = app.call("ping", Json{{"ch", CommandApp::channel_ref(id)}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, std::to_string(id));
    const auto messages = app.messages(id);
    // Stops the test on a wrong count, since the code below indexes up to messages[3].
    ASSERT_EQ(messages.size(), 4U);
    for (int i = 0; i < 3; ++i) {
        // The inner parentheses keep the preprocessor from splitting the macro's arguments at the
        // comma inside the braces.
        EXPECT_EQ(messages[static_cast<std::size_t>(i)].json(), (Json{{"n", i}}));
        EXPECT_EQ(messages[static_cast<std::size_t>(i)].webview, "main");
    }
    EXPECT_EQ(messages[3].bytes_as_string(), "tail");

    const std::string prefix = "invalid args `ch` for command `ping`: ";
    // Covers a missing number, a non-number, a negative one, a trailing space, a value above
    // 4294967295 (the most a uint32_t holds), a wrong prefix, and JSON values that are not
    // strings. Parsing must consume the whole text: "7 " is refused although it starts with a
    // valid number.
    const Json bad_refs[] = {"__CHANNEL__:",
                             "__CHANNEL__:x",
                             "__CHANNEL__:-1",
                             "__CHANNEL__:7 ",
                             "__CHANNEL__:99999999999",
                             "CHANNEL:7",
                             7,
                             nullptr};
    for (const auto& ref : bad_refs) {
        SCOPED_TRACE(ref.dump());
        const Answer refused = app.call("ping", Json{{"ch", ref}});
        EXPECT_FALSE(refused.ok);
        // Only the common start of the message is fixed here; what follows it is not compared.
        EXPECT_TRUE(refused.string().starts_with(prefix + "invalid channel value "))
            << refused.text;
    }
    // An absent key has its own message, unlike a null one, which is reported as an invalid
    // channel value.
    EXPECT_EQ(app.call("ping", Json::object()).string(),
              prefix + "command ping missing required key ch");
    // The eight bad references and the missing key leave the count at one, from the accepted call.
    EXPECT_EQ(g_task_runs.load(), 1);
}

TEST_F(DispatcherTest, RawBodies) {
    CommandApp app(unbound());
    app.dispatcher().bind(
        command::task("pty_input", command::failures_logged("tolvarin_desktop_lib::term::local"),
                      &raw_task, command::body({"TermId"})));
    // The header is sent as "termid" and read as "TermId", so the lookup must ignore case.
    EXPECT_EQ(app.call("pty_input", raw_body("abc", {{"termid", "t1"}})).text,
              R"({"id":"t1","len":3})");
    // An empty body still counts as a raw body, and a missing declared header is no argument
    // error: the body runs and sees neither.
    EXPECT_EQ(app.call("pty_input", raw_body("", {})).text, R"({"id":"-","len":0})");
    // A JSON payload is refused even though it has a key with the header's name; headers and JSON
    // keys are not interchangeable.
    const Answer json = app.call("pty_input", Json{{"TermId", "t1"}});
    EXPECT_FALSE(json.ok);
    EXPECT_EQ(json.string(),
              "invalid args `body` for command `pty_input`: command pty_input expected a raw body "
              "but the IPC call used a JSON payload");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    const std::pair<std::string, std::string> rows[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(C:\Users\a "b")", R"("C:\\Users\\a \"b\"")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
    };
    for (const auto& [text, form] : rows) EXPECT_EQ(command::debug_quoted(text), form);
}

using tolvarin::testing::read_file;

// The line of `log` that contains `needle`, or "".
std::string line_with(const std::string& log, std::string_view needle) {
    std::istringstream in(log);
    // Returns the first match only. getline drops the newline, so callers can test the end of a
    // record with ends_with, and an empty result lets them assert that no such record exists.
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return {};
}

TEST_F(DispatcherTest, EntryAndFailureRecordsFollowTheDeclaration) {
    // Installed before the shell is created and any call is made, so that the records of the calls
    // below are captured.
    tolvarin::testing::LogCapture captured;
    ASSERT_TRUE(captured.installed());
    CommandApp app(unbound());
    // Entry and failure records, written by the dispatcher from the shown arguments.
    app.dispatcher().bind(command::at_once(
        "window_theme_set", command::logged("tolvarin_desktop_lib::util::window"),
        [](CommandCall&, bool, const std::optional<std::string>&,
           const std::shared_ptr<shell::Window>& /*window*/) -> CommandResult {
            // The bodies in this test all fail, so a failure record is due wherever the
            // declaration asks for one and the body has not written its own.
            return std::unexpected(CommandError::invalid_parameter("colour"));
        },
        command::shown(value<bool>("dark")),
        command::shown(value<std::optional<std::string>>("background")), command::window()));
    // Entry record only.
    app.dispatcher().bind(command::at_once(
        "update_restart", command::entry_logged("tolvarin_desktop_lib::util::update"),
        [](CommandCall&) -> CommandResult {
            return std::unexpected(CommandError::internal_error("restart refused"));
        }));
    // Failure record only, with what the body showed itself; log_entry() writes nothing for it.
    app.dispatcher().bind(command::at_once(
        "machine_id", command::failures_logged("tolvarin_desktop_lib::util::system"),
        [](CommandCall& call) -> CommandResult {
            // Values shown by the body are appended to the failure record in the order of the
            // calls: id: "t1", size: 42. Text is quoted, numbers are not.
            call.show("id", "t1");
            call.show("size", 42);
            call.log_entry();
            return std::unexpected(CommandError::not_found("machine"));
        }));
    // The body wrote its own failure record.
    app.dispatcher().bind(command::at_once(
        "secret_delete", command::entry_logged("tolvarin_desktop_lib::util::store"),
        [](CommandCall& call, const std::string& /*key*/) -> CommandResult {
            call.mark_failure_logged();
            return std::unexpected(CommandError::not_found("secret"));
        },
        value<std::string>("key")));

    const auto theme = app.call("window_theme_set", Json{{"dark", true}, {"background", "#123"}});
    EXPECT_EQ(theme.text, R"({"code":"invalid-parameter","message":"Invalid parameter: colour"})");
    // An argument error writes neither record.
    EXPECT_FALSE(app.call("window_theme_set", Json{{"dark", "yes"}}).ok);
    EXPECT_FALSE(app.call("update_restart", Json::object()).ok);
    EXPECT_FALSE(app.call("machine_id", Json::object()).ok);
    EXPECT_FALSE(app.call("secret_delete", Json{{"key", "k"}}).ok);
    const std::string log = captured.text();
    const std::string entry = line_with(log, "=>window_theme_set");
    EXPECT_NE(entry.find("INFO"), std::string::npos) << entry;
    EXPECT_NE(entry.find("tolvarin_desktop_lib::util::window"), std::string::npos) << entry;
    // Comparing only the end skips whatever the logger puts in front. The bool is written bare,
    // the optional as Some("#123"), and the window, which carries no mark, does not appear.
    EXPECT_TRUE(entry.ends_with("=>window_theme_set, dark: true, background: Some(\"#123\")"))
        << entry;
    const std::string failure = line_with(log, "window_theme_set failed: ");
    EXPECT_NE(failure.find("ERROR"), std::string::npos) << failure;
    EXPECT_TRUE(
        failure.ends_with("window_theme_set failed: Invalid parameter: colour, dark: true, "
                          "background: Some(\"#123\")"))
        << failure;
    EXPECT_EQ(line_with(log, "dark: \"yes\""), "");
    // The first and last occurrence are the same, so the failure was recorded once, although the
    // command was called twice and both calls failed.
    EXPECT_EQ(log.find("window_theme_set failed"), log.rfind("window_theme_set failed"));

    EXPECT_TRUE(line_with(log, "=>update_restart").ends_with("=>update_restart"));
    // update_restart failed as well, but its declaration asks only for the entry record, so the
    // failure goes unrecorded here.
    EXPECT_EQ(line_with(log, "update_restart failed"), "");

    EXPECT_EQ(line_with(log, "=>machine_id"), "");
    EXPECT_TRUE(
        line_with(log, "machine_id failed")
            .ends_with(R"(machine_id failed: Resource not found: machine, id: "t1", size: 42)"))
        << log;

    // The entry record was written before the body ran; mark_failure_logged() then suppresses only
    // the dispatcher's failure record.
    EXPECT_NE(line_with(log, "=>secret_delete"), "");
    EXPECT_EQ(line_with(log, "secret_delete failed"), "");
}

// Each mark of an argument, as the dispatcher writes it into the records before the body runs.
TEST_F(DispatcherTest, ShownArgumentsFormTheRecords) {
    tolvarin::testing::LogCapture captured;
    ASSERT_TRUE(captured.installed());
    CommandApp app(unbound());
    using command::shown;
    using OptText = std::optional<std::string>;
    // The generic parameter pack lets one body serve both declarations despite their different
    // arguments. It fails so that entry and failure records are both written.
    const auto fail = [](CommandCall&, const auto&...) -> CommandResult {
        return std::unexpected(CommandError::not_found("probe"));
    };
    // shown() quotes text, shown_text() writes it as it is, and shown_plain() writes an absent
    // optional as "". shown_length() gives only the length under another name: "rm -rf x" becomes
    // cmd_len: Some(8). The secret and the unmarked "hidden" leave no trace.
    app.dispatcher().bind(command::at_once(
        "store_set", command::logged("tolvarin_desktop_lib::probe"), fail,
        shown(value<std::string>("text")), command::shown_plain(value<OptText>("plain")),
        command::shown_length(value<OptText>("cmd"), "cmd_len"),
        command::shown_text(value<std::string>("raw")), command::secret("password"),
        value<OptText>("hidden")));
    // Record order can differ from declaration order: "last" is declared first but written after
    // "flag". "late" is held back from the entry record and closes the failure record. The three
    // values sharing the name "size" are written as one group, (24, 80, 0), where the absent
    // "xpixel" counts as 0.
    app.dispatcher().bind(command::at_once(
        "store_get", command::logged("tolvarin_desktop_lib::probe"), fail,
        shown(value<std::string>("last"), "last", 1),
        command::after_entry(shown(value<std::uint16_t>("late"))), shown(value<std::string>("id")),
        command::shown_in(value<std::uint16_t>("rows"), "size"),
        command::shown_in(value<std::uint16_t>("cols"), "size"),
        command::shown_in(value<std::optional<std::uint16_t>>("xpixel"), "size"),
        shown(value<std::optional<bool>>("flag"))));

    EXPECT_FALSE(app.call("store_set", Json{{"text", "a b"},
                                            {"cmd", "rm -rf x"},
                                            {"raw", "as written"},
                                            {"password", "hunter2"},
                                            {"hidden", "unseen"}})
                     .ok);
    EXPECT_FALSE(app.call("store_get", Json{{"last", "z"},
                                            {"late", 7},
                                            {"id", "t1"},
                                            {"rows", 24},
                                            {"cols", 80},
                                            {"flag", true}})
                     .ok);
    const std::string log = captured.text();
    EXPECT_TRUE(line_with(log, "=>store_set")
                    .ends_with(R"(=>store_set, text: "a b", plain: "", cmd_len: Some(8), )"
                               "raw: as written"))
        << log;
    // Searches the whole log, not just one line, so neither the entry nor the failure record may
    // contain these values.
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("unseen"), std::string::npos);
    EXPECT_EQ(log.find("rm -rf"), std::string::npos);
    EXPECT_TRUE(line_with(log, "=>store_get")
                    .ends_with(R"(=>store_get, id: "t1", size: (24, 80, 0), flag: Some(true), )"
                               R"(last: "z")"))
        << log;
    EXPECT_TRUE(line_with(log, "store_get failed")
                    .ends_with(R"(store_get failed: Resource not found: probe, id: "t1", size: )"
                               R"((24, 80, 0), flag: Some(true), last: "z", late: 7)"))
        << log;
}

// Programming errors of the set-up end the process through the panic hook.
TEST(DispatcherDeathTest, SetUpBugsPanic) {
    // The threadsafe style starts the test binary anew for the child instead of continuing in a
    // bare fork, which matters because other tests in the process start worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Accepts only a normal exit with one of these two codes; a child killed by a signal, as after
    // a crash, does not pass.
    const auto panicked = [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 101 || WEXITSTATUS(status) == 255);
    };
    // A local type that no shell can have registered as managed state, so looking it up must fail.
    struct Missing {};
    // `message` is used as a regular expression searched for in the child's error output, so
    // special characters in a new row need escaping.
    struct Row {
        const char* what;
        std::function<void()> run;
        const char* message;
    };
    const auto nothing = [](CommandCall&) -> CommandResult { return OrderedJson(); };
    const auto any = [](CommandCall&, const auto&...) -> CommandResult { return OrderedJson(); };
    // A declaration that the list or its own arguments refuse stops the program, naming it.
    const auto bind_one = [](std::function<command::Declaration()> declaration) {
        // Takes a function that makes the declaration, not the declaration itself. It is built
        // inside run(), so a refusal raised while building it also happens in the child process.
        return [declaration = std::move(declaration)] {
            CommandApp app(unbound());
            app.dispatcher().bind(declaration());
        };
    };
    const auto store_get = [any] {
        return command::at_once("store_get", command::unlogged("tolvarin_desktop_lib::util::store"),
                                any, value<std::string>("key"));
    };
    const Row rows[] = {
        {"binding outside the list",
         bind_one([&] { return command::at_once("no_such", command::unlogged("t"), nothing); }),
         "declaration of no_such, which is not a command"},
        {"an order key that is not an argument", bind_one([&] {
             // The body declares the header "ConnId" while the order key names "TermId", which is
             // the mismatch this row needs.
             return command::ordered(
                 command::task("ws_send",
                               command::failures_logged("tolvarin_desktop_lib::conn::ws"),
                               &raw_task, command::body({"ConnId"})),
                 "ws_send", {command::header_key("TermId")});
         }),
         "command ws_send keeps its order by keys that are not its arguments"},
        {"an order lane without keys",
         bind_one([&] { return command::ordered(store_get(), "store", {}); }),
         "command store_get keeps its order by keys that are not its arguments"},
        {"a listed name without a declaration",
         [&] {
             CommandApp app(unbound());
             // The registry holds store_get alone. Binding it succeeds; the panic comes from the
             // later check that all listed names are bound.
             command::Registry partial;
             partial.add(store_get());
             app.dispatcher().bind_all(partial);
             app.dispatcher().require_every_name_bound();
         },
         "command app_confirm_exit is listed but not declared"},
        {"binding twice",
         [&] {
             // Uses the default options on purpose: store_get is already bound by the
             // application's own declarations, so a single extra bind is the second one.
             CommandApp app;
             app.dispatcher().bind(store_get());
         },
         "command store_get bound twice"},
        {"missing managed state",
         [] {
             CommandApp app(unbound());
             app.dispatcher().bind(command::at_once(
                 "machine_id", command::failures_logged("tolvarin_desktop_lib::util::system"),
                 [](CommandCall& call) -> CommandResult {
                     (void)call.state<Missing>();
                     // Not reached when the lookup above panics. If the lookup returned, the
                     // process would go on and the death test would fail.
                     return OrderedJson();
                 }));
             (void)app.call("machine_id", Json::object());
         },
         "command machine_id needs managed state"},
        {"a body that throws",
         [] {
             CommandApp app(unbound());
             app.dispatcher().bind(command::at_once(
                 "store_get", command::unlogged("tolvarin_desktop_lib::util::store"),
                 [](CommandCall&, const Json&) -> CommandResult {
                     // An exception from a body is not turned into an answer: it stops the
                     // process, with the command's name and the exception's text in the message.
                     throw std::runtime_error("boom");
                 },
                 value<Json>("key")));
             (void)app.call("store_get", Json{{"key", 1}});
         },
         "command store_get threw: boom"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // run() executes in a child process, so a panic ends that child and the loop goes on with
        // the next row.
        EXPECT_EXIT(row.run(), panicked, row.message);
    }
}

}  // namespace
}  // namespace tolvarin::lib
