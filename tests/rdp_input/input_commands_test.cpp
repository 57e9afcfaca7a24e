// The input commands through the dispatcher: what each queues for the session, in which order,
// and the answers for a missing session, a loop that has gone and refused arguments.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "rdp/commands/input_commands.hpp"
#include "rdp/commands/manager.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp {
namespace {

namespace ti = tessel::input;
using shell::Json;

struct Registered {
    SessionCommandReceiver commands;
};

Registered register_session(RdpManager& manager, const std::string& id) {
    auto executor = runtime::io().get_executor();
    auto [command_tx, command_rx] = make_command_channel(executor);
    RdpSessionHandle handle;
    handle.command_tx = std::move(command_tx);
    handle.acked_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    handle.next_seq = std::make_shared<std::atomic<std::uint64_t>>(1);
    handle.sent_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    manager.sessions.emplace(id, std::move(handle));
    return Registered{std::move(command_rx)};
}

class InputCommands : public ::testing::Test {
  protected:
    InputCommands() {
        runtime::start();
        (void)app.state().manage(manager);
    }
    // Everything queued so far.
    std::vector<SessionCommand> queued(Registered& s) {
        std::vector<SessionCommand> out;
        for (auto polled = s.commands.try_recv(); polled.command; polled = s.commands.try_recv())
            out.push_back(std::move(*polled.command));
        return out;
    }
    tolvarin::testing::LogCapture log;
    tolvarin::testing::CommandApp app;
    std::shared_ptr<RdpManager> manager = std::make_shared<RdpManager>();
};

TEST_F(InputCommands, EachCommandQueuesItsOperationsInOrder) {
    auto s = register_session(*manager, "s1");
    EXPECT_EQ(
        app.call("rdp_keyboard_input", {{"id", "s1"}, {"scancode", 0xE01D}, {"pressed", true}})
            .text,
        "null");
    EXPECT_EQ(app.call("rdp_mouse_input", Json::parse(R"({"id":"s1","inputs":[
                           {"event":"Pointer","data":{"x":640,"y":360}},
                           {"event":"Button","data":{"button":"Back","pressed":true}},
                           {"event":"Wheel","data":{"vertical":false,"rotation":-120}}]})"))
                  .text,
              "null");
    EXPECT_EQ(app.call("rdp_mouse_input", Json::parse(R"({"id":"s1","inputs":[]})")).text, "null");
    EXPECT_EQ(app.call("rdp_inputs_release", Json{{"id", "s1"}}).text, "null");

    auto commands = queued(s);
    ASSERT_EQ(commands.size(), 4u);
    const auto& key = std::get<SessionCommand::Input>(commands[0].message).operations;
    ASSERT_EQ(key.size(), 1u);
    const auto& pressed = std::get<ti::KeyPressed>(key[0]);
    EXPECT_EQ(pressed.key, (ti::Scancode{0x1D, true}));
    const auto& mouse = std::get<SessionCommand::Input>(commands[1].message).operations;
    ASSERT_EQ(mouse.size(), 3u);
    EXPECT_EQ(std::get<ti::MouseMove>(mouse[0]).x, 640);
    EXPECT_EQ(std::get<ti::ButtonPressed>(mouse[1]).button, ti::PointerButton::X1);
    EXPECT_EQ(std::get<ti::WheelRotation>(mouse[2]).rotation, -120);
    EXPECT_FALSE(std::get<ti::WheelRotation>(mouse[2]).vertical);
    EXPECT_TRUE(std::get<SessionCommand::Input>(commands[2].message).operations.empty());
    EXPECT_TRUE(std::holds_alternative<SessionCommand::ReleaseInputs>(commands[3].message));
    EXPECT_EQ(log.count("rdp_"), 0u) << "no record on success";
}

TEST_F(InputCommands, FailuresAnswerAndAreRecordedWithTheIdOnly) {
    {
        auto s = register_session(*manager, "gone");
        s.commands = SessionCommandReceiver{};  // the loop has ended
    }
    struct Case {
        const char* command;
        Json args;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"rdp_inputs_release", Json{{"id", "nope"}},
         R"({"code":"not-found","message":"Resource not found: rdp `nope`"})"},
        {"rdp_keyboard_input", Json{{"id", "gone"}, {"scancode", 30}, {"pressed", false}},
         R"({"code":"internal-error","message":"Unknown error: input: channel closed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(app.call(c.command, c.args).text, c.answer);
    }
    EXPECT_EQ(log.count("rdp_inputs_release failed: Resource not found: rdp `nope`, id: \"nope\""),
              1u)
        << log.text();
    EXPECT_EQ(log.count("rdp_keyboard_input failed: Unknown error: input: channel closed, id: "
                        "\"gone\""),
              1u);
}

TEST_F(InputCommands, RefusedArgumentsReachNoSession) {
    auto s = register_session(*manager, "s1");
    const std::vector<Json> calls = {
        Json::parse(R"({"id":"s1","scancode":65536,"pressed":true})"),
        Json::parse(R"({"id":"s1","scancode":30})"),
    };
    for (const auto& args : calls) {
        SCOPED_TRACE(args.dump());
        EXPECT_FALSE(app.call("rdp_keyboard_input", args).ok);
    }
    auto mouse = app.call("rdp_mouse_input",
                          Json::parse(R"({"id":"s1","inputs":[{"event":"Jump","data":{}}]})"));
    EXPECT_FALSE(mouse.ok);
    EXPECT_NE(mouse.text.find("unknown variant `Jump`"), std::string::npos) << mouse.text;
    EXPECT_TRUE(queued(s).empty());
}

}  // namespace
}  // namespace tolvarin::rdp
