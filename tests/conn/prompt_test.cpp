/*
 * Runs the prompt round trip on the test's own thread: a coroutine registers its id in a waiter
 * map, sends the question to a recording sink and sleeps until a reply is delivered under that id.
 * The tests steer it through the io_context, using poll to bring a prompt as far as its wait and
 * run to let it finish. Between the two they answer it, repeat it or drop its sender, then check
 * both the result and whether the id is still registered. The JSON texts are checked on their own,
 * without a coroutine.
 */
#include "conn/ssh/auth/prompt.hpp"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::conn::ssh::auth {
namespace {

namespace asio = boost::asio;

// Records what a page would receive; can play a page that went away.
class RecordingSink : public shell::Channel::Sink {
  public:
    // Returning false is how the sink tells the sender that the page is gone. Prompts are expected
    // as JSON text; std::get throws if a message holds another alternative.
    bool send(std::uint32_t /*id*/, shell::ChannelMessage message) override {
        std::lock_guard lock(mutex);
        if (gone) return false;
        messages.push_back(std::get<shell::JsonText>(message).text);
        return true;
    }
    // The tests touch `gone` and `messages` without this lock, since the coroutines run on the
    // same thread, inside poll or run.
    std::mutex mutex;
    bool gone = false;
    std::vector<std::string> messages;
};

struct PromptFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>("waiters");

    // Contexts made by one test share its sink and waiter map, so two prompts with the same id
    // meet in the same map.
    PromptContext context(std::string id) {
        return PromptContext{std::move(id), shell::Channel(1, sink), waiters};
    }
};

TEST(PromptJson, ExactTexts) {
    struct Case {
        AuthPrompt prompt;
        const char* json;
    };
    // The comparison is on the dumped text, so key order and spelling count. The banner row covers
    // escaping of a newline and quotes, and the keyboard-interactive row shows that an absent
    // label is written as null instead of being left out.
    const Case cases[] = {
        {prompt::HostKeyConfirm{"c1", "ssh-ed25519", "SHA256:abc", "unknown"},
         R"({"type":"HostKeyConfirm","data":{"id":"c1","keyType":"ssh-ed25519","fingerprint":"SHA256:abc","hostKeyStatus":"unknown"}})"},
        {prompt::HostKeyRejected{"c1.hop0", "ssh-rsa", "SHA256:x", "yes", "mismatch"},
         R"({"type":"HostKeyRejected","data":{"id":"c1.hop0","keyType":"ssh-rsa","fingerprint":"SHA256:x","reason":{"strictHostKeyChecking":"yes","hostKeyStatus":"mismatch"}}})"},
        {prompt::Banner{"c1", "Welcome\n\"here\""},
         R"({"type":"Banner","data":{"id":"c1","message":"Welcome\n\"here\""}})"},
        {prompt::KeyboardInteractive{
             "c1", "n", "i", {{"Password:", false}, {"Code:", true}}, std::nullopt},
         R"({"type":"KeyboardInteractive","data":{"id":"c1","name":"n","instructions":"i","prompts":[{"text":"Password:","echo":false},{"text":"Code:","echo":true}],"label":null}})"},
        {prompt::AuthMethodRequired{"c1", {"publickey", "password"}},
         R"({"type":"AuthMethodRequired","data":{"id":"c1","remainingMethods":["publickey","password"]}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(prompt_json(c.prompt).dump(), c.json);
    EXPECT_EQ(jump_hop_prompt_id("c1", 0), "c1.hop0");
}

// Prompts are built in named variables before the co_await: g++ 12 destroys temporaries of a
// co_await expression twice.
asio::awaitable<void> ask(PromptContext ctx,
                          std::optional<std::expected<AuthResponse, AuthError>>& out) {
    // `out` refers to a variable of the test, which must outlive the coroutine. It stays empty
    // while the prompt waits, so the outer optional tells whether the coroutine finished and the
    // inner expected tells how.
    AuthPrompt p = prompt::Banner{ctx.id, "q"};
    out = co_await send_prompt(std::move(p), ctx);
}

TEST_F(PromptFixture, AnswerReachesTheWaitingPromptOnce) {
    std::optional<std::expected<AuthResponse, AuthError>> result;
    asio::co_spawn(io, ask(context("c1"), result), asio::detached);
    // poll runs the handlers that are ready and returns, leaving the coroutine parked at its wait
    // with the question sent and the id registered.
    io.poll();
    ASSERT_EQ(sink->messages.size(), 1U);
    EXPECT_TRUE(waiters->contains("c1"));
    ASSERT_TRUE(deliver_reply(*waiters, "c1", response::Cancel{}));
    io.run();
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE(std::holds_alternative<response::Cancel>(**result));
    EXPECT_FALSE(waiters->contains("c1"));
    // The first reply used up the registration, so the same id is now unknown. The error text is
    // built from the map's label, `waiters`, and the id.
    auto second = deliver_reply(*waiters, "c1", response::Cancel{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Resource not found: waiters `c1`");
}

TEST_F(PromptFixture, SecondPromptWithTheSameIdIsRefusedAndSendsNothing) {
    std::optional<std::expected<AuthResponse, AuthError>> first, second;
    asio::co_spawn(io, ask(context("c1"), first), asio::detached);
    io.poll();
    asio::co_spawn(io, ask(context("c1"), second), asio::detached);
    io.poll();
    // The second prompt ends without any reply. One recorded message shows that the id is claimed
    // before the question is sent; in the opposite order the page would see a question nobody
    // waits on.
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().code(), "already-exists");
    EXPECT_EQ(sink->messages.size(), 1U);
    EXPECT_TRUE(waiters->contains("c1"));  // the first one still waits
    ASSERT_TRUE(deliver_reply(*waiters, "c1", response::Cancel{}));
    io.run();
    EXPECT_TRUE(first.has_value() && first->has_value());
}

TEST_F(PromptFixture, GonePageFailsTheSendAndLeavesNoRegistration) {
    sink->gone = true;
    std::optional<std::expected<AuthResponse, AuthError>> result;
    asio::co_spawn(io, ask(context("c1"), result), asio::detached);
    // No reply is delivered here: run returns because the failed send ends the coroutine by
    // itself.
    io.run();
    ASSERT_TRUE(result.has_value() && !result->has_value());
    EXPECT_EQ(result->error().code(), "internal-error");
    // rfind with position 0 is a prefix test, so the wording after the prefix is left open.
    EXPECT_EQ(result->error().to_string().rfind("Unknown error: send auth request: ", 0), 0U);
    EXPECT_FALSE(waiters->contains("c1"));
}

asio::awaitable<void> ask_with_limit(PromptContext ctx, bool& answered) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    AuthPrompt p = prompt::Banner{ctx.id, "q"};
    // The operator waits for whichever side finishes first and cancels the other. Index 0 is the
    // prompt and index 1 the timer, so the 10 ms limit leaves `answered` false and cancels
    // send_prompt in the middle of its wait.
    auto r = co_await (send_prompt(std::move(p), ctx) || timer.async_wait(asio::use_awaitable));
    answered = r.index() == 0;
}

TEST_F(PromptFixture, AbandonedWaitRemovesItsRegistration) {
    // Starts as true so that the false checked below must have been written by the coroutine.
    bool answered = true;
    asio::co_spawn(io, ask_with_limit(context("c2"), answered), asio::detached);
    io.run();
    EXPECT_FALSE(answered);
    EXPECT_FALSE(waiters->contains("c2"));
    EXPECT_EQ(deliver_reply(*waiters, "c2", response::Cancel{}).error().code(), "not-found");
}

TEST_F(PromptFixture, ClosedSlotWithoutAnswerIsCancelled) {
    std::optional<std::expected<AuthResponse, AuthError>> result;
    asio::co_spawn(io, ask(context("c3"), result), asio::detached);
    io.poll();
    {
        // take moves the sending end out of the map, and the end of this block destroys it. The
        // waiting prompt sees its slot close without a value and reports that as a cancellation.
        auto sender = waiters->take("c3");
    }  // the sending end dropped unanswered
    io.run();
    ASSERT_TRUE(result.has_value() && !result->has_value());
    EXPECT_EQ(result->error().to_string(), "Cancelled by user");
}

}  // namespace
}  // namespace tolvarin::conn::ssh::auth
