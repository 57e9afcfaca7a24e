// The endpoint with real clients through the dispatcher: events to "main" and the answers,
// the approval flow with its four commands, every way a waiting request ends, the identity
// check, another user's client, and the setup step's hooks.
#include <fstream>

#include "endpoint_fixture.hpp"
#include "support/files.hpp"

namespace tolvarin::agent_host::testing {
namespace {

using shell::Json;

// Compared as exact text, so the key and the spacing count.
constexpr std::string_view kAccepted = R"({"outcome":"accepted"})";
constexpr std::string_view kActions =
    R"({"availableActions":[{"actionId":"allow"},{"actionId":"deny"}]})";

// The default expiry of 60 seconds is longer than the 20 seconds the fixture waits for a client,
// so a request ends by expiry only in a test that passes a shorter time.
std::vector<std::string> action_args(const std::string& id, int expires_in_ms = 60'000) {
    return {"action_request",
            "--request-id",
            id,
            "--route-id",
            "route-1",
            "--expires-in",
            std::to_string(expires_in_ms),
            "--payload",
            std::string(kActions)};
}

using EndpointTest = EndpointFixture;

TEST_F(EndpointTest, UsageAndAgentEventGiveOneEventToMainThenTheAcknowledgement) {
    const std::pair<const char*, const char*> kinds[] = {{"usage", "agent-host-usage"},
                                                         {"agent_event", "agent-host-agent-event"}};
    for (const auto& [type, event] : kinds) {
        SCOPED_TRACE(type);
        // run_client returns after the tool has its answer, and the events are read at once
        // without waiting. The event must therefore have been sent before the acknowledgement.
        EXPECT_EQ(run_client({type, "--payload", R"({"tokens":5})"}), kAccepted);
        const auto events = app.events_named(event);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].window, "main");
        // Both sides are parsed, so spacing does not matter. The doubled braces are fmt's way to
        // write a single one.
        EXPECT_EQ(
            Json::parse(events[0].payload),
            Json::parse(fmt::format(
                R"({{"type":"{}","providerId":"test-agent","instanceId":"term-1","sessionId":"{}","payload":{{"tokens":5}}}})",
                type, term.session_id)));
    }
}

TEST_F(EndpointTest, SocatWithoutHalfCloseGetsTheAcknowledgement) {
    const std::string body = fmt::format(
        R"({{"version":1,"nonce":"{}","providerId":"socat","instanceId":"{}","sessionId":"{}","type":"usage","payload":{{}}}})",
        term.nonce, term.instance_id, term.session_id);
    // A frame is the body's length as four bytes, highest first, and then the body. A body of 300
    // bytes, 0x12C, starts with 00 00 01 2C.
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} +
                              body;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before socat reads it.
    std::ofstream(dir.path() / "frame.bin", std::ios::binary) << frame;
    ChildOptions o;
    // shut-none keeps socat from closing its sending side at the end of the input, so the endpoint
    // must find the end of the request by its length. With -t 10 socat waits up to ten seconds for
    // the reply after its input ends.
    o.argv = {
        "/bin/sh", "-c",
        fmt::format("socat -t 10 - UNIX-CONNECT:{},shut-none < {} > {}", term.endpoint,
                    (dir.path() / "frame.bin").string(), (dir.path() / "reply.bin").string())};
    ChildProcess socat(std::move(o));
    ASSERT_TRUE(socat.started()) << "socat (Debian package socat): " << socat.error();
    ASSERT_TRUE(wait_for([&] { return !socat.running(); }));
    const std::string reply = tolvarin::testing::read_file(dir.path() / "reply.bin");
    // The reply carries a four-byte length as well: 4 + 22 = 26 bytes.
    ASSERT_EQ(reply.size(), 4 + kAccepted.size());
    EXPECT_EQ(reply.substr(4), kAccepted);
    EXPECT_EQ(app.events_named("agent-host-usage").size(), 1u);
}

TEST_F(EndpointTest, ActionRequestResolvedThroughTheCommands) {
    // Capture has to be on before the client starts, otherwise the request is answered at once and
    // no event comes. A command that succeeds without a value gives the text "null".
    ASSERT_EQ(call("agent_host_set_approval_capture_enabled", {{"enabled", true}}).text, "null");
    // Started without waiting for its end, because the tool blocks until the request is resolved.
    auto client = start_client(action_args("req-1"), term);
    ASSERT_TRUE(app.wait_event("agent-host-action-request"));
    const auto request = Json::parse(app.events_named("agent-host-action-request")[0].payload);
    EXPECT_EQ(request["requestId"], "req-1");
    EXPECT_EQ(request["routeId"], "route-1");
    EXPECT_TRUE(request["expiresAt"].is_number_unsigned());

    // Only "main" may answer, and its errors are plain strings.
    const std::pair<const char*, Json> calls[] = {
        {"agent_host_claim_request", {{"requestId", "req-1"}, {"routeId", "route-1"}}},
        {"agent_host_resolve",
         {{"requestId", "req-1"}, {"actionId", "allow"}, {"expectedVersion", 1}}},
        {"agent_host_cancel", {{"requestId", "req-1"}, {"reason", "x"}}},
        {"agent_host_set_approval_capture_enabled", {{"enabled", false}}},
    };
    // The resolve in this list would also fail for want of a claim, yet the window error is
    // expected: the window is checked before the state of the request.
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto a = call(name, args, "other");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.string(), "agent host mutation requires main webview");
    }
    // The refused calls must have changed nothing. The last one would otherwise have switched
    // capture off and so ended the request.
    EXPECT_EQ(routes->pending_count(), 1u);
    EXPECT_FALSE(routes->is_claimed("req-1"));

    // Sent from "other" but answered with the argument error, so the arguments are decoded before
    // the window is checked.
    auto missing = call("agent_host_claim_request", {{"requestId", "req-1"}}, "other");
    EXPECT_NE(missing.string().find("invalid args `routeId`"), std::string::npos) << missing.text;
    // The version must not be negative; -1 already fails while the arguments are decoded, whatever
    // the request's state.
    auto negative = call("agent_host_resolve",
                         {{"requestId", "req-1"}, {"actionId", "allow"}, {"expectedVersion", -1}});
    EXPECT_NE(negative.string().find("invalid args `expectedVersion`"), std::string::npos)
        << negative.text;

    // From here the order matters: resolving needs a claim, a claim works once, and a wrong
    // version is refused without using up the request.
    EXPECT_EQ(call("agent_host_resolve",
                   {{"requestId", "req-1"}, {"actionId", "allow"}, {"expectedVersion", 1}})
                  .string(),
              "agent host request is not claimed");
    EXPECT_EQ(
        call("agent_host_claim_request", {{"requestId", "req-1"}, {"routeId", "route-1"}}).text,
        "null");
    EXPECT_EQ(
        call("agent_host_claim_request", {{"requestId", "req-1"}, {"routeId", "route-1"}}).string(),
        "agent host request already claimed");
    // Claiming does not raise the version: after the claim 1 is still the current one and 2 is
    // refused.
    EXPECT_EQ(call("agent_host_resolve",
                   {{"requestId", "req-1"}, {"actionId", "allow"}, {"expectedVersion", 2}})
                  .string(),
              "stale agent host request version");
    EXPECT_EQ(call("agent_host_resolve",
                   {{"requestId", "req-1"}, {"actionId", "allow"}, {"expectedVersion", 1}})
                  .text,
              "null");
    // The tool's answer spells the key action_id, while the commands take actionId.
    EXPECT_EQ(result_of(*client), R"({"outcome":"action","action_id":"allow"})");
    // Serves the main thread once more before the check, so that a cancellation event still under
    // way has a chance to show up.
    app.pump();
    EXPECT_TRUE(app.events_named("agent-host-cancelled").empty());
}

TEST_F(EndpointTest, CaptureOffAnswersAtOnceAndRecordsNothing) {
    // Nothing has switched capture on in this fresh fixture, so this also pins down that it starts
    // switched off.
    EXPECT_EQ(run_client(action_args("req-1")),
              R"({"outcome":"cancelled","reason":"approval_capture_disabled"})");
    EXPECT_TRUE(app.events_named("agent-host-action-request").empty());
    // The same id is accepted later, and the user's cancel reason reaches the tool unchanged.
    ASSERT_EQ(call("agent_host_set_approval_capture_enabled", {{"enabled", true}}).text, "null");
    auto client = start_client(action_args("req-1"), term);
    ASSERT_TRUE(app.wait_event("agent-host-action-request"));
    EXPECT_EQ(call("agent_host_cancel", {{"requestId", "req-1"}, {"reason", "user said no"}}).text,
              "null");
    // The first cancel used up the request, so a second one finds nothing, and its reason must not
    // replace the first in the tool's answer.
    EXPECT_EQ(call("agent_host_cancel", {{"requestId", "req-1"}, {"reason", "again"}}).string(),
              "agent host request is unavailable");
    EXPECT_EQ(result_of(*client), R"({"outcome":"cancelled","reason":"user said no"})");
    ASSERT_TRUE(app.wait_event("agent-host-cancelled"));
}

// Every way a waiting request ends without an action: the tool's answer and the reason event.
TEST_F(EndpointTest, WaitingRequestEndings) {
    ASSERT_EQ(call("agent_host_set_approval_capture_enabled", {{"enabled", true}}).text, "null");
    // `extra` goes to the client script, `act` brings about the end once the request has arrived,
    // `answer` is what the tool prints and `reason` what the event must carry.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::function<void()> act;
        std::string answer;
        std::string reason;
    };
    // Gives each round a new request id and is also the number of request events expected so far,
    // since every round adds one.
    int n = 0;
    const Case cases[] = {
        {"client closes", {"--then", "close"}, [&] { go(); }, "<closed>", "provider_disconnected"},
        {"one more byte",
         {"--then", "byte"},
         [&] { go(); },
         R"({"outcome":"cancelled","reason":"protocol_violation"})",
         "protocol_violation"},
        {"capture off",
         {},
         [&] { (void)call("agent_host_set_approval_capture_enabled", {{"enabled", false}}); },
         R"({"outcome":"cancelled","reason":"approval_capture_disabled"})",
         "approval_capture_disabled"},
        {"page load of main",
         {},
         [&] { agent_host::on_page_load(*app.window("main"), shell::PageLoadEvent::Started); },
         R"({"outcome":"cancelled","reason":"approval_capture_disabled"})",
         "approval_capture_disabled"},
        {"expiry", {}, [] {}, R"({"outcome":"cancelled","reason":"timeout"})", "timeout"},
    };
    // The rounds share one fixture. Capture is switched on anew in each, because two of the cases
    // switch it off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by an earlier round would let the next client go on before its request was
        // seen.
        std::filesystem::remove(go_file());
        (void)call("agent_host_set_approval_capture_enabled", {{"enabled", true}});
        const std::string id = "req-" + std::to_string(++n);
        // The expiry case does nothing in `act`; its request runs out by itself after half a
        // second. In the others the expiry must not come first.
        auto args = action_args(id, std::string_view(c.name) == "expiry" ? 500 : 60'000);
        if (!c.extra.empty()) {
            args.push_back("--go");
            args.push_back(go_file().string());
        }
        for (const auto& e : c.extra) args.push_back(e);
        // Taken before the client starts, so that the wait below looks for one event more than the
        // earlier rounds left behind.
        const std::size_t before = app.events_named("agent-host-cancelled").size();
        auto client = start_client(args, term);
        ASSERT_TRUE(app.wait_event("agent-host-action-request", n));
        c.act();
        EXPECT_EQ(result_of(*client), c.answer);
        ASSERT_TRUE(app.wait_event("agent-host-cancelled", before + 1));
        const auto event = Json::parse(app.events_named("agent-host-cancelled").back().payload);
        // Both sides go through parse and dump, so spacing does not count and a mismatch prints as
        // readable text.
        EXPECT_EQ(
            event.dump(),
            Json::parse(
                fmt::format(
                    R"({{"instanceId":"term-1","payload":{{"reason":"{}"}},"providerId":"test-agent","requestId":"{}","sessionId":"{}","type":"cancelled"}})",
                    c.reason, id, term.session_id))
                .dump());
        // The tool can have its answer before the endpoint has dropped the request, so this waits
        // instead of comparing at once.
        EXPECT_TRUE(wait_for([&] { return routes->pending_count() == 0; }, 5s));
    }
    // Other windows' loads and the end of a load leave capture alone.
    (void)call("agent_host_set_approval_capture_enabled", {{"enabled", true}});
    // The counterpart to the page load case above: only the start of a load, and only in "main",
    // switches capture off.
    agent_host::on_page_load(*app.window("other"), shell::PageLoadEvent::Started);
    agent_host::on_page_load(*app.window("main"), shell::PageLoadEvent::Finished);
    EXPECT_TRUE(routes->approval_capture_enabled());
    app.test_window("main")->close();
    EXPECT_FALSE(routes->approval_capture_enabled()) << "the main window's destruction";
}

TEST_F(EndpointTest, ProviderCancelGivesTwoEvents) {
    ASSERT_EQ(call("agent_host_set_approval_capture_enabled", {{"enabled", true}}).text, "null");
    auto waiting = start_client(action_args("req-1"), term);
    ASSERT_TRUE(app.wait_event("agent-host-action-request"));
    // Another terminal's identity may not cancel it.
    auto other = *AgentHostEndpoint::register_terminal("term-2");
    auto refused = start_client({"cancelled", "--request-id", "req-1"}, other);
    EXPECT_EQ(result_of(*refused), "<none>");
    EXPECT_NE(
        log.line_with(
            "agent host named pipe client rejected: agent host cancellation identity mismatch"),
        "");
    // The refused attempt must leave the request waiting, or the cancel below would have nothing
    // to end.
    EXPECT_EQ(routes->pending_count(), 1u);

    EXPECT_EQ(run_client({"cancelled", "--request-id", "req-1", "--payload",
                          R"({"reason":"user_stopped"})"}),
              kAccepted);
    // The reason from the cancelling tool's payload reaches the waiting tool unchanged.
    EXPECT_EQ(result_of(*waiting), R"({"outcome":"cancelled","reason":"user_stopped"})");
    ASSERT_TRUE(app.wait_event("agent-host-cancelled", 2));
    const auto events = app.events_named("agent-host-cancelled");
    // Parsed with the keys kept in the order they were sent, because the first key tells the two
    // forms apart. The order of the two events is not fixed.
    const auto first = shell::OrderedJson::parse(events[0].payload);
    const auto second = shell::OrderedJson::parse(events[1].payload);
    // One is the cancelling frame's own payload, the other the waiting request's reason form.
    const auto& frame_form = first.begin().key() == "type" ? first : second;
    // Takes whichever event the line before did not. If neither starts with "type", `frame_form`
    // is the second event and the next check fails.
    const auto& reason_form = &frame_form == &first ? second : first;
    EXPECT_EQ(frame_form.begin().key(), "type");
    EXPECT_EQ(reason_form.begin().key(), "instanceId");
    EXPECT_EQ(reason_form["payload"]["reason"], "user_stopped");
}

TEST_F(EndpointTest, IdentityMismatchAndForeignUsersGetNoAnswer) {
    // Registered and ended again, which gives an identity that was once valid in every part.
    auto ended = *AgentHostEndpoint::register_terminal("term-ended");
    AgentHostEndpoint::unregister_terminal(ended.session_id);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const AgentHostTerminal* terminal;
    };
    // Each case spoils one thing and leaves the rest valid, so a refusal can be traced to that
    // part.
    const Case cases[] = {
        {"wrong nonce", {"usage", "--nonce", "not-the-nonce"}, &term},
        {"wrong instance", {"usage", "--instance", "term-2"}, &term},
        {"ended terminal", {"usage"}, &ended},
        {"no such session", {"usage", "--session", "session-none"}, &term},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases log the same text, so each must add exactly one line to the count before it.
        const std::size_t before = log.count("agent host terminal identity mismatch");
        auto client = start_client(c.args, *c.terminal);
        EXPECT_EQ(result_of(*client), "<none>");
        // The client may see the connection close before the line is logged, hence the wait.
        EXPECT_TRUE(tolvarin::testing::eventually(
            [&] { return log.count("agent host terminal identity mismatch") == before + 1; }, 5s));
    }
    EXPECT_TRUE(app.events_named("agent-host-usage").empty());

    // A tool of another user reaches the socket (with the right to pass the directory) and is
    // closed unread.
    auto foreign = start_client({"usage"}, term,
                                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "--inh-caps=+dac_override", "--ambient-caps=+dac_override"});
    // The identity is the valid one of `term`, so the user id alone is the ground for the refusal.
    // Changing the user with setpriv needs the matching privilege in the test process.
    EXPECT_EQ(result_of(*foreign), "<none>");
    EXPECT_NE(log.line_with(
                  "agent host named pipe client rejected: accept: peer uid 65534 is not this user"),
              "");
    EXPECT_TRUE(app.events_named("agent-host-usage").empty());
}

TEST_F(EndpointTest, NoTerminalsAtAllAndABadIdentityFailFirst) {
    // Ends the fixture's only terminal. A missing entry must fail in the same way as a wrong one,
    // with the same log text.
    AgentHostEndpoint::unregister_terminal(term.session_id);
    EXPECT_EQ(run_client({"usage"}), "<none>");
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return log.count("agent host terminal identity mismatch") == 1; }, 5s));
    // The nonce is a number here, not a string. The type error is logged although no terminal
    // exists, so the identity is decoded before it is looked up.
    EXPECT_EQ(run_client({"usage", "--body", R"({"nonce":1,"instanceId":"a","sessionId":"b"})"}),
              "<none>");
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] {
            return log.count("read untrusted agent host identity: invalid type: integer `1`") == 1;
        },
        5s));
}

TEST_F(EndpointTest, AnInstanceIdWithASpaceIsNeverValid) {
    // Registering accepts the space; it is the client's request that is refused, with a message of
    // its own and not the mismatch one.
    auto spaced = *AgentHostEndpoint::register_terminal("my term");
    auto client = start_client({"usage"}, spaced);
    EXPECT_EQ(result_of(*client), "<none>");
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return log.count("client rejected: invalid instance identity") == 1; }, 5s));
}

TEST_F(EndpointTest, TerminalClosedCancelsItsRequestsAndItsIdentity) {
    ASSERT_EQ(call("agent_host_set_approval_capture_enabled", {{"enabled", true}}).text, "null");
    auto client = start_client(action_args("req-1"), term);
    ASSERT_TRUE(app.wait_event("agent-host-action-request"));
    // Called directly, in place of a real terminal's end. It must both end the waiting request and
    // make the identity invalid, which the last check of this test shows.
    terminal_closed(*routes, term, app);
    EXPECT_EQ(result_of(*client), R"({"outcome":"cancelled","reason":"terminal_closed"})");
    // One event from the registry, one from the waiting connection.
    ASSERT_TRUE(app.wait_event("agent-host-cancelled", 2));
    EXPECT_EQ(run_client({"usage"}), "<none>");
}

TEST_F(EndpointTest, SecondStartFails) {
    // The fixture's install has already started the endpoint, so this is the second start in the
    // same process.
    auto again = start_endpoint(app, routes);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "agent host endpoint already started");
    // The first record stays: terminals still get the first endpoint's name.
    EXPECT_EQ(AgentHostEndpoint::register_terminal("t")->endpoint, term.endpoint);
}

}  // namespace
}  // namespace tolvarin::agent_host::testing
