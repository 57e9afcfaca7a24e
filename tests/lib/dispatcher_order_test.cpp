// Calls that keep their order per target: one target's calls run one at a time in the order
// the dispatcher took them, other targets go on beside them, and the remote desktop's keys and
// pointer moves reach one session's queue in the order they were sent.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/declaration.hpp"
#include "core/runtime.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "rdp/commands/manager.hpp"
#include "support/command_app.hpp"

namespace tolvarin::lib {
namespace {

using command::CommandCall;
using command::CommandResult;
using shell::Json;
using shell::OrderedJson;
using shell::testing::PendingCall;
using tolvarin::testing::CommandApp;
using namespace std::chrono_literals;

// What the probe saw: each call's target and bytes in the order the calls began, and whether
// two calls for one target ever ran at once.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> began;
    std::map<std::string, int> running;
    bool overlapped = false;
    std::atomic<bool> release{false};
};
Trace* g_trace = nullptr;

std::string header_or_dash(const shell::RawBody& body, std::string_view name) {
    auto value = body.headers.get(name);
    return value ? std::string(*value) : "-";
}

// sftp_write as its area declares it; the body "hold" waits until the test releases it, the
// others pause briefly (longer for some), so that unordered calls would overlap and overtake.
boost::asio::awaitable<CommandResult> probe_write(std::shared_ptr<CommandCall> /*call*/,
                                                  const shell::RawBody* body) {
    Trace& trace = *g_trace;
    const std::string target =
        header_or_dash(*body, "SftpId") + "|" + header_or_dash(*body, "FilePath");
    const std::string bytes(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size());
    {
        const std::lock_guard lock(trace.mutex);
        trace.began.push_back(target + ":" + bytes);
        if (++trace.running[target] > 1) trace.overlapped = true;
    }
    if (bytes == "hold") {
        while (!trace.release.load()) co_await runtime::sleep_for(1ms);
    } else {
        co_await runtime::sleep_for(std::chrono::microseconds(bytes.size() % 3 * 300));
    }
    {
        const std::lock_guard lock(trace.mutex);
        --trace.running[target];
    }
    co_return OrderedJson(bytes);
}

shell::RawBody write_body(std::string bytes, std::vector<std::pair<std::string, std::string>> h) {
    shell::RawBody body;
    for (char c : bytes) body.bytes.push_back(static_cast<std::byte>(c));
    for (auto& [name, value] : h) body.headers.set(name, value);
    return body;
}

TEST(DispatcherOrder, OneTargetsCallsRunOneAtATimeInOrderWhileOtherTargetsGoOn) {
    Trace trace;
    g_trace = &trace;
    CommandApp::Options options;
    options.bind_all = false;
    CommandApp app(options);
    app.dispatcher().bind(command::ordered(
        command::task("sftp_write", command::logged_by_body("tolvarin_desktop_lib::file::sftp"),
                      &probe_write, command::body({"SftpId", "FilePath", "FileOffset"})),
        "sftp_write", {command::header_key("SftpId"), command::header_key("FilePath")}));

    const std::vector<std::pair<std::string, std::string>> target{{"SftpId", "s1"},
                                                                  {"FilePath", "/f"}};
    auto held = app.start("sftp_write", write_body("hold", target));
    std::vector<PendingCall> queued;
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        // Lengths 1 to 3, so that the pauses differ from call to call.
        sent.push_back(
            std::string(static_cast<std::size_t>(1 + i % 3), static_cast<char>('a' + i % 26)) +
            std::to_string(i));
        queued.push_back(app.start("sftp_write", write_body(sent.back(), target)));
    }
    // Another session's file of the same name, another file of the same session, and a call
    // that names no file: none waits for the held call.
    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> others[] = {
        {"other session", {{"SftpId", "s2"}, {"FilePath", "/f"}}},
        {"other file", {{"SftpId", "s1"}, {"FilePath", "/g"}}},
        {"no file", {{"SftpId", "s1"}}},
    };
    for (const auto& [name, headers] : others) {
        SCOPED_TRACE(name);
        auto answer = app.call("sftp_write", write_body("x", headers), "main", 10s);
        EXPECT_EQ(answer.text, R"("x")");
    }
    EXPECT_FALSE(held.answered());
    EXPECT_EQ(std::ranges::count_if(queued, [](const PendingCall& q) { return q.answered(); }), 0);
    trace.release = true;

    EXPECT_EQ(held.wait(10s).text, R"("hold")");
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].wait(10s).text, Json(sent[i]).dump());
    }
    EXPECT_TRUE(app.wait_until([&] { return app.dispatcher().in_flight() == 0U; }, 5s));
    const std::lock_guard lock(trace.mutex);
    EXPECT_FALSE(trace.overlapped);
    std::vector<std::string> began_for_target;
    for (const auto& b : trace.began) {
        if (b.starts_with("s1|/f:")) began_for_target.push_back(b.substr(6));
    }
    std::vector<std::string> expected{"hold"};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(began_for_target, expected);
    g_trace = nullptr;
}

// A session in the registry without a connection: the input commands queue into its channel.
struct FakeRdpSession {
    rdp::SessionCommandReceiver commands;
    core::OneShot<std::monostate>::Receiver stop;
};

FakeRdpSession register_rdp_session(rdp::RdpManager& manager, const std::string& id) {
    auto executor = runtime::io().get_executor();
    auto [command_tx, command_rx] = rdp::make_command_channel(executor);
    auto [stop_tx, stop_rx] = core::OneShot<std::monostate>::make(executor);
    rdp::RdpSessionHandle handle;
    handle.shutdown_tx.emplace(std::move(stop_tx));
    handle.command_tx = std::move(command_tx);
    handle.acked_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    handle.next_seq = std::make_shared<std::atomic<std::uint64_t>>(1);
    handle.sent_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    manager.sessions.emplace(id, std::move(handle));
    return {std::move(command_rx), std::move(stop_rx)};
}

TEST(DispatcherOrder, RemoteDesktopKeysAndPointerMovesReachTheSessionInTheOrderSent) {
    runtime::start();
    CommandApp app;
    auto manager = std::make_shared<rdp::RdpManager>();
    ASSERT_TRUE(app.state().manage(manager));
    auto session = register_rdp_session(*manager, "r");
    constexpr int kEvents = 2'000;
    // Keys and pointer moves in turn: a key pressed while the pointer travels.
    std::vector<PendingCall> calls;
    std::vector<std::string> sent;
    for (int i = 0; i < kEvents; ++i) {
        if (i % 2 == 0) {
            const int code = 1 + (i / 2) % 200;
            calls.push_back(app.start("rdp_keyboard_input",
                                      Json{{"id", "r"}, {"scancode", code}, {"pressed", true}}));
            sent.push_back("key " + std::to_string(code));
        } else {
            const Json move{{"event", "Pointer"}, {"data", {{"x", i}, {"y", 0}}}};
            calls.push_back(app.start("rdp_mouse_input", Json{{"id", "r"}, {"inputs", {move}}}));
            sent.push_back("move " + std::to_string(i));
        }
    }
    for (const auto& c : calls) ASSERT_EQ(c.wait(10s).text, "null");

    std::vector<std::string> arrived;
    for (auto polled = session.commands.try_recv(); polled.command;
         polled = session.commands.try_recv()) {
        const auto* input = std::get_if<rdp::SessionCommand::Input>(&polled.command->message);
        ASSERT_NE(input, nullptr);
        for (const auto& op : input->operations) {
            if (const auto* key = std::get_if<tessel::input::KeyPressed>(&op)) {
                arrived.push_back("key " + std::to_string(key->key.code));
            } else if (const auto* move = std::get_if<tessel::input::MouseMove>(&op)) {
                arrived.push_back("move " + std::to_string(move->x));
            }
        }
    }
    ASSERT_EQ(arrived.size(), sent.size());
    std::size_t moved = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) moved += arrived[i] != sent[i] ? 1 : 0;
    EXPECT_EQ(moved, 0U) << "events out of place";
}

}  // namespace
}  // namespace tolvarin::lib
