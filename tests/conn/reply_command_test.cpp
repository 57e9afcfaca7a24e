/*
 * Plays the page against a live prompt: a coroutine on the shared runtime asks a host key
 * question, and the test answers it by calling the `ssh_reply` command with raw JSON. The two
 * sides meet in the manager's waiter map, so the manager is registered with the app before any
 * command runs. Each test waits for the question to arrive before it replies, and collects the
 * coroutine's result through a future.
 */
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/auth/prompt.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "core/runtime.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"

namespace tolvarin::conn::ssh::auth {
namespace {

using shell::Json;
using tolvarin::testing::CommandApp;

boost::asio::awaitable<std::expected<AuthResponse, AuthError>> confirm(PromptContext ctx) {
    // The id is copied into the prompt before `ctx` is moved into the call.
    AuthPrompt p = prompt::HostKeyConfirm{ctx.id, "ssh-ed25519", "SHA256:x", "unknown"};
    co_return co_await send_prompt(std::move(p), std::move(ctx));
}

struct ReplyFixture : ::testing::Test {
    // The fixture keeps its own pointer to the manager it registers, so the tests look at the same
    // waiter map that the command uses.
    void SetUp() override { ASSERT_TRUE(app.state().manage(manager)); }
    CommandApp app;
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
};

TEST_F(ReplyFixture, AnswerReachesThePromptThroughTheCommand) {
    auto ch = app.new_channel_id();
    auto channel = app.channel_for_page(ch, "main");
    PromptContext ctx{"c1", channel, manager->waiters};
    // The strand runs the coroutine's steps one at a time, whatever threads serve the runtime, and
    // use_future lets the test thread wait for the result.
    auto result = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), confirm(ctx),
                                        boost::asio::use_future);
    // Once the question has arrived its id is registered, so a reply sent from here on finds its
    // waiter.
    ASSERT_TRUE(app.wait_messages(ch, 1));
    EXPECT_EQ(app.messages(ch)[0].json()["type"], "HostKeyConfirm");

    auto answer = app.call_text(
        "ssh_reply",
        R"({"id":"c1","resp":{"type":"HostKeyAccept","data":{"action":"accept-once"}}})");
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    // The wait is bounded, so a lost reply fails the test instead of blocking it in get.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = result.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<response::HostKeyAccept>(*got).action, HostKeyAction::AcceptOnce);

    // The registration was consumed by the first reply.
    auto again = app.call_text("ssh_reply", R"({"id":"c1","resp":{"type":"Cancel"}})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.json()["message"], "Resource not found: waiters `c1`");
}

TEST_F(ReplyFixture, UnreadableAnswersAreArgumentErrorsAndTheWaitGoesOn) {
    struct Case {
        const char* body;
        const char* text;
    };
    // The bodies are sent as text because a parsed JSON object would keep one `type` key and hide
    // the duplicate in the last row.
    const Case cases[] = {
        {R"({"id":"c2","resp":null})",
         "invalid args `resp` for command `ssh_reply`: invalid type: null, expected adjacently "
         "tagged enum AuthResponse"},
        {R"({"id":"c2"})",
         "invalid args `resp` for command `ssh_reply`: command ssh_reply missing required key "
         "resp"},
        {R"({"id":"c2","resp":{"type":"Cancel","type":"Cancel"}})",
         "invalid args `resp` for command `ssh_reply`: duplicate field `type`"},
    };
    auto ch = app.new_channel_id();
    PromptContext ctx{"c2", app.channel_for_page(ch, "main"), manager->waiters};
    auto result = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), confirm(ctx),
                                        boost::asio::use_future);
    ASSERT_TRUE(app.wait_messages(ch, 1));
    for (const auto& c : cases) {
        auto answer = app.call_text("ssh_reply", c.body);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.string(), c.text) << c.body;
    }
    // All three bodies failed while their arguments were read, before the waiter was taken, so the
    // same prompt can still be answered by a well-formed reply.
    EXPECT_TRUE(manager->waiters->contains("c2"));
    auto ok = app.call_text("ssh_reply", R"({"id":"c2","resp":{"type":"Cancel"}})");
    EXPECT_EQ(ok.text, "null");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvarin::conn::ssh::auth
