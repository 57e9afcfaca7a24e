// The agent host inside a real local terminal: tools started by the shell read the four
// variables and the notification socket's name from their real environment, reach the
// endpoint and the notification socket, and the terminal's end cancels what they wait for.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_host/local_ipc/install.hpp"
#include "agent_host/local_ipc/terminal_table.hpp"
#include "agent_host/requests/routes.hpp"
#include "core/runtime.hpp"
#include "platform/secret_key_store.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "term/local/local_terminal.hpp"
#include "util/secret/secret_store.hpp"
#include "util/store/store.hpp"

namespace tolvarin::term::local {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// One script plays the tool in both places: run by the shell inside the terminal, and in the
// second test by a plain child process outside it.
const std::string kClient = std::string(TOLVARIN_SOURCE_DIR) + "/tests/agent_host/agent_client.py";

// Each test builds one of these and runs a single terminal in it. Members are destroyed in reverse
// order: the pending call goes before the app it was started on, and the folder outlives the store
// whose file lies in it.
struct AgentTerminal {
    AgentTerminal() {
        runtime::start();
        util::secret::set_key_store(platform::null_secret_key_store());
        if (auto s = util::store::Store::open(dir.path() / "data.bin")) store = *s;
        (void)app.state().manage(store);
        (void)app.state().manage(manager);
        // Installed after the store and the manager are in the app's state, so that both are there
        // for whatever the install looks up.
        agent_host::install(app);
        // Looked up only after the install, the step that can put the routes into the app's state.
        routes = app.try_state<agent_host::AgentHostRoutes>();
    }
    // Starts bash in terminal `id`; true once its ready marker came.
    bool start(const std::string& id, Json envs = Json::object()) {
        // An empty home: the user's own start-up files may run tools that lock shared state.
        if (!envs.contains("HOME")) envs["HOME"] = dir.path().string();
        // Kept in the fixture so that a test can read the channel later. A second start would
        // overwrite both this id and the pending call.
        ch = app.new_channel_id();
        // This call is answered when the shell ends, not when it starts, so it is stored and
        // waited for at the end of a test.
        call = app.start("pty_start", Json{{"id", id},
                                           {"shell", "bash"},
                                           {"rows", 24},
                                           {"cols", 80},
                                           {"envs", envs},
                                           {"ch", CommandApp::channel_ref(ch)}});
        return app.wait_messages(ch, 1, 20s);
    }
    // True means that the input was taken, not that the command has run. The caller supplies the
    // newline, and a command's result is awaited through the file it writes.
    bool type(const std::string& id, std::string_view text) {
        return app.call("pty_input", CommandApp::raw_body(text, "TermId", id), "main", 20s).ok;
    }
    // Waits (serving the main thread) until `file` holds a line, and gives it.
    std::string line_of(const std::filesystem::path& file, std::chrono::milliseconds limit = 20s) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        // The file is opened anew on each pass, since the shell may not have created it yet. The
        // wait on a condition that is never true is a 10 ms pause that keeps the main thread
        // served.
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(file);
            // A line counts only with its newline. If the file so far holds "agent-1 12" without
            // one, getline stops at the end of the file, good() is false and the next pass reads
            // again.
            if (std::getline(in, line) && in.good()) return line;
            (void)app.wait_until([] { return false; }, 10ms);
        }
        // The text names the file, so a failed comparison shows which output never came.
        return "<nothing in " + file.string() + ">";
    }
    std::filesystem::path out(const std::string& name) const { return dir.path() / name; }

    tolvarin::testing::LogCapture log;
    tolvarin::testing::TempDir dir;
    std::shared_ptr<util::store::Store> store;
    CommandApp app;
    std::shared_ptr<PtyManager> manager = std::make_shared<PtyManager>();
    std::shared_ptr<agent_host::AgentHostRoutes> routes;
    std::uint32_t ch = 0;
    shell::testing::PendingCall call;
};

TEST(AgentTerminal, ToolsInTheShellReachTheEndpointAndTheNotificationSocket) {
    AgentTerminal t;
    // A user's value under one of the identity's names is replaced while the endpoint runs.
    ASSERT_TRUE(t.start("agent-1", {{"TOLVARIN_AGENT_HOST_NONCE", "from-the-user"}}));
    // Written to a file rather than read from the terminal, where the echo of the typed line would
    // be mixed in.
    ASSERT_TRUE(t.type("agent-1",
                       "echo \"$TOLVARIN_AGENT_HOST_INSTANCE_ID ${TOLVARIN_AGENT_HOST_NONCE}\" > " +
                           t.out("env").string() + "\n"));
    const std::string env = t.line_of(t.out("env"));
    EXPECT_TRUE(env.starts_with("agent-1 ")) << env;
    EXPECT_EQ(env.find("from-the-user"), std::string::npos) << env;
    // The nonce is 36 characters long. "agent-1 " is 8, so the whole line is 44, as getline drops
    // the newline.
    EXPECT_EQ(env.size(), std::string("agent-1 ").size() + 36) << env;

    ASSERT_TRUE(t.type(
        "agent-1", "/usr/bin/python3 " + kClient + " usage > " + t.out("usage").string() + "\n"));
    EXPECT_EQ(t.line_of(t.out("usage")), R"({"outcome":"accepted"})");
    ASSERT_TRUE(t.app.wait_event("agent-host-usage"));
    EXPECT_EQ(Json::parse(t.app.events_named("agent-host-usage")[0].payload)["instanceId"],
              "agent-1");

    // Notification frames: the valid ones reach the channel unchanged and in order.
    const std::string send =
        "import os,socket,sys\n"
        "for f in sys.argv[1:]:\n"
        "  s=socket.socket(socket.AF_UNIX);s.connect(os.environ['TOLVARIN_AGENT_NOTIFY_PIPE'])\n"
        "  s.sendall(bytes.fromhex(f));s.close()\n"
        "open(os.environ['DONE'],'w').write('sent\\n')\n";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the shell is told to run it.
    std::ofstream(t.out("notify.py")) << send;
    // The frames hold control bytes and semicolons that a typed shell line would not carry as
    // data, so they travel as hex: "\x1b]7" becomes 1b5d37. The loop variable is unsigned because
    // a negative char would not format as two digits.
    auto hex = [](const std::string& s) {
        std::string h;
        for (unsigned char c : s) h += fmt::format("{:02x}", c);
        return h;
    };
    const std::string one = "\x1b]777;tolv-ai-notify;v=1;first\x07";
    // The same frame with nothing after "v=1;". It is sent between the two valid ones, so the
    // second also shows that a discarded frame does not stop those after it.
    const std::string bad = "\x1b]777;tolv-ai-notify;v=1;\x07";
    const std::string two = "\x1b]777;tolv-ai-notify;v=1;second-2\x07";
    // The script opens a new connection for each frame and writes the DONE file after the last
    // one, so that "sent" means all three have been written to the socket.
    ASSERT_TRUE(t.type("agent-1", "DONE=" + t.out("sent").string() + " /usr/bin/python3 " +
                                      t.out("notify.py").string() + " " + hex(one) + " " +
                                      hex(bad) + " " + hex(two) + "\n"));
    EXPECT_EQ(t.line_of(t.out("sent")), "sent");
    std::vector<std::string> frames;
    ASSERT_TRUE(t.app.wait_until(
        [&] {
            // Each pass reads the channel's messages from the beginning, so the frames found by
            // the pass before must go.
            frames.clear();
            for (const auto& m : t.app.messages(t.ch)) {
                const std::string b = m.bytes_as_string();
                // The channel also carries the shell's own output. The typed command cannot match
                // here, since its echo shows the frames only as hex.
                if (b.starts_with("\x1b]777;tolv-ai-notify")) frames.push_back(b);
            }
            return frames.size() >= 2;
        },
        10s));
    EXPECT_EQ(frames, (std::vector<std::string>{one, two}));

    ASSERT_TRUE(t.type("agent-1", "exit\n"));
    auto answer = t.call.wait(20s);
    EXPECT_EQ(answer.text, "null");
    // One record for three frames: only the one without a message was discarded.
    EXPECT_EQ(t.log.count("discard invalid agent notification pipe frame"), 1u);
}

TEST(AgentTerminal, ExitWhileARequestWaitsAnswersTerminalClosed) {
    AgentTerminal t;
    (void)t.routes->set_approval_capture_enabled(true);
    ASSERT_TRUE(t.start("agent-2"));
    // Keep the identity for a tool outside the terminal afterwards.
    ASSERT_TRUE(t.type("agent-2", "env | grep ^TOLVARIN_AGENT_HOST_ > " + t.out("ids").string() +
                                      "; /usr/bin/python3 " + kClient +
                                      " action_request --request-id r1 --route-id route-1"
                                      " --expires-in 60000 --payload "
                                      "'{\"availableActions\":[{\"actionId\":\"ok\"}]}' > " +
                                      t.out("answer").string() + " &\n"));
    // The exit must not be typed before the request is known to be waiting, or there would be
    // nothing to cancel. The tool runs in the background, so the shell is free to read the next
    // line.
    ASSERT_TRUE(t.app.wait_event("agent-host-action-request"));
    ASSERT_TRUE(t.type("agent-2", "exit\n"));
    EXPECT_EQ(t.call.wait(20s).text, "null");
    EXPECT_EQ(t.line_of(t.out("answer")), R"({"outcome":"cancelled","reason":"terminal_closed"})");
    ASSERT_TRUE(t.app.wait_event("agent-host-cancelled"));
    const auto event = Json::parse(t.app.events_named("agent-host-cancelled")[0].payload);
    EXPECT_EQ(event["payload"]["reason"], "terminal_closed");
    EXPECT_EQ(event["instanceId"], "agent-2");

    // The ended terminal's identity is refused.
    const std::vector<std::string> env = tolvarin::testing::read_lines(t.out("ids"));
    // One line for each of the four identity variables that grep let through.
    ASSERT_EQ(env.size(), 4u);
    tolvarin::testing::ChildOptions o;
    o.argv = {"/usr/bin/python3", kClient, "usage"};
    // The lines have the NAME=value form that env printed, and go to the new process as they are.
    o.env_overrides = env;
    o.output = t.out("after");
    tolvarin::testing::ChildProcess after(std::move(o));
    // The same "usage" call was accepted from a live terminal in the test above. With the identity
    // of an ended one the client gets no outcome.
    EXPECT_EQ(t.line_of(t.out("after")), "<none>");
    EXPECT_EQ(agent_host::AgentHostEndpoint::get()->terminals()->size(), 0u);
}

}  // namespace
}  // namespace tolvarin::term::local
