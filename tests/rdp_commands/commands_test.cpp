// The commands that act on a registered session (rdp_ack, rdp_stop, the commands with a
// reply and the input commands' queueing), the registry's lock, the window scale and the
// desktop-size event, and the session task's refusals before a session runs.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "rdp/commands/commands.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "rdp/session/desktop_size.hpp"
#include "rdp_commands/stalling_listener.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvarin::command::CommandError;
using tolvarin::core::OneShot;
using tolvarin::rdp::RdpManager;
using tolvarin::rdp::RdpSessionHandle;
using tolvarin::rdp::SessionCommand;
using tolvarin::rdp::SessionCommandReceiver;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;

// The registry side of a session, without a connection: what the loop would hold.
struct FakeSession {
    SessionCommandReceiver commands;
    OneShot<std::monostate>::Receiver stop;
    std::shared_ptr<std::atomic<std::uint64_t>> acked;
};

FakeSession register_session(RdpManager& manager, const std::string& id) {
    auto executor = tolvarin::runtime::io().get_executor();
    auto [command_tx, command_rx] = tolvarin::rdp::make_command_channel(executor);
    auto [stop_tx, stop_rx] = OneShot<std::monostate>::make(executor);
    RdpSessionHandle handle;
    handle.shutdown_tx.emplace(std::move(stop_tx));
    handle.command_tx = std::move(command_tx);
    handle.acked_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    handle.next_seq = std::make_shared<std::atomic<std::uint64_t>>(1);
    handle.sent_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    FakeSession fake{std::move(command_rx), std::move(stop_rx), handle.acked_seq};
    manager.sessions.emplace(id, std::move(handle));
    return fake;
}

// Runs `op` on the runtime's workers and waits for its result.
template <class T>
T run(asio::awaitable<T> op) {
    tolvarin::runtime::start();
    return asio::co_spawn(asio::make_strand(tolvarin::runtime::io()), std::move(op),
                          asio::use_future)
        .get();
}

class RdpCommands : public ::testing::Test {
  protected:
    RdpCommands() { (void)app.state().manage(manager); }
    tolvarin::testing::LogCapture log;
    CommandApp app;
    std::shared_ptr<RdpManager> manager = std::make_shared<RdpManager>();
};

TEST_F(RdpCommands, AckRaisesTheAcknowledgedSequenceToTheLargestSeen) {
    auto session = register_session(*manager, "s1");
    const std::pair<std::uint64_t, std::uint64_t> steps[] = {{5, 5}, {3, 5}, {5, 5},
                                                             {6, 6}, {0, 6}, {~0ull, ~0ull}};
    for (const auto& [seq, stored] : steps) {
        SCOPED_TRACE(seq);
        auto answer = app.call("rdp_ack", {{"id", "s1"}, {"seq", seq}});
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
        EXPECT_EQ(session.acked->load(), stored);
    }
    EXPECT_EQ(log.count("rdp_ack"), 0u) << "no record on success";
}

TEST_F(RdpCommands, AckNamesAnUnknownSessionEveryTimeButRecordsItOncePerSecond) {
    (void)register_session(*manager, "S1");  // identifiers are case-sensitive
    for (int i = 0; i < 5; ++i) {
        auto answer = app.call("rdp_ack", {{"id", "s1"}, {"seq", 1}});
        EXPECT_EQ(answer.text, R"({"code":"not-found","message":"Resource not found: rdp `s1`"})");
    }
    (void)app.call("rdp_ack", {{"id", "other"}, {"seq", 1}});
    EXPECT_EQ(log.count("rdp_ack failed: Resource not found: rdp `s1`, id: \"s1\""), 1u)
        << log.text();
    EXPECT_EQ(log.count("rdp_ack failed: Resource not found: rdp `other`"), 1u);
}

// The drive commands' own checks, before anything reaches a session, and their time limit.
TEST_F(RdpCommands, DriveCommandsCheckTheirArgumentsAndWaitWithinTheLimit) {
    tolvarin::testing::TempDir dir;
    const auto folder = dir.path() / "share";
    std::filesystem::create_directories(folder);
    const auto file = dir.path() / "file.txt";
    std::ofstream(file) << "x";
    auto session = register_session(*manager, "s1");
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    };
    const auto bad = [](const std::string& path) {
        return R"({"code":"invalid-parameter","message":"Invalid parameter: path is not a directory: )" +
               path + "\"}";
    };
    const std::vector<Case> cases{
        {"rdp_drive_mount", {{"id", "s1"}, {"path", file.string()}}, bad(file.string())},
        {"rdp_drive_mount",
         {{"id", "s1"}, {"path", (dir.path() / "missing").string()}},
         bad((dir.path() / "missing").string())},
        {"rdp_drive_mount", {{"id", "s1"}, {"path", ""}}, bad("")},
        {"rdp_drive_mount",
         {{"id", "s2"}, {"path", folder.string()}},
         R"({"code":"not-found","message":"Resource not found: rdp `s2`"})"},
        {"rdp_drive_unmount",
         {{"id", "s2"}, {"deviceId", 1}},
         R"({"code":"not-found","message":"Resource not found: rdp `s2`"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = app.call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.answer);
    }
    EXPECT_FALSE(session.commands.ready()) << "no check that failed reached the session";
    EXPECT_EQ(log.count("rdp_drive_mount failed: Invalid parameter: path is not a directory: " +
                        file.string() + ", id: \"s1\", path: \"" + file.string() + "\""),
              1u)
        << log.text();
    // Arguments the bridge refuses: a device id beyond 32 bits, a missing path.
    for (const auto& [command, args] :
         {std::pair{"rdp_drive_unmount", Json{{"id", "s1"}, {"deviceId", 4294967296ull}}},
          std::pair{"rdp_drive_mount", Json{{"id", "s1"}}}}) {
        auto answer = app.call(command, args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text.find("invalid args"), 1u) << answer.text;
    }

    // A loop that never answers: each command gives up at its limit and says so.
    auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
    settings->drive_command_limit = 100ms;
    (void)app.state().manage(settings);
    auto mount = app.call("rdp_drive_mount", Json{{"id", "s1"}, {"path", folder.string()}});
    EXPECT_EQ(
        mount.text,
        R"x({"code":"internal-error","message":"Unknown error: drive mount stalled (>300s, session likely wedged)"})x");
    auto unmount = app.call("rdp_drive_unmount", Json{{"id", "s1"}, {"deviceId", 7}});
    EXPECT_EQ(
        unmount.text,
        R"x({"code":"internal-error","message":"Unknown error: drive unmount stalled (>300s, session likely wedged)"})x");
    // The messages stay with the session, whose replies now find no one waiting.
    auto first = session.commands.try_recv();
    ASSERT_TRUE(first.command);
    auto& m = std::get<SessionCommand::DriveMount>(first.command->message);
    EXPECT_EQ(m.path, folder);
    EXPECT_TRUE(m.reply.send(tolvarin::rdp::DriveEntry{}).has_value()) << "nobody waits";
    auto second = session.commands.try_recv();
    ASSERT_TRUE(second.command);
    EXPECT_EQ(std::get<SessionCommand::DriveUnmount>(second.command->message).device_id, 7u);
}

TEST(RdpDriveEntry, AnswersItsFieldsInOrderAndPathsAsText) {
    const tolvarin::rdp::DriveEntry entry{
        3, "share",
        std::make_shared<const std::filesystem::path>(std::string("/srv/a\xFF"
                                                                  "b"))};
    EXPECT_EQ(tolvarin::rdp::drive_entry_json(entry).dump(),
              "{\"device_id\":3,\"name\":\"share\",\"path\":\"/srv/a\xEF\xBF\xBD"
              "b\"}");
}

TEST_F(RdpCommands, StopFiresTheSignalOnceAndLeavesTheEntry) {
    auto session = register_session(*manager, "s1");
    auto first = app.call("rdp_stop", Json{{"id", "s1"}});
    EXPECT_EQ(first.text, "null");
    EXPECT_TRUE(session.stop.settled());
    auto value = run(session.stop.receive());
    EXPECT_TRUE(value.has_value()) << "fired, not dropped";
    auto second = app.call("rdp_stop", Json{{"id", "s1"}});
    EXPECT_EQ(second.text, "null");
    EXPECT_TRUE(manager->sessions.contains("s1"));
    auto unknown = app.call("rdp_stop", Json{{"id", "never"}});
    EXPECT_EQ(unknown.text, R"({"code":"not-found","message":"Resource not found: rdp `never`"})");
    EXPECT_EQ(log.count("=>rdp_stop, id: \"s1\""), 2u);
    EXPECT_EQ(log.count("rdp_stop failed: Resource not found: rdp `never`, id: \"never\""), 1u);
}

// The step shared by the commands that wait for the loop's answer.
TEST_F(RdpCommands, SessionCommandRepliesAndItsFailures) {
    using Reply = std::expected<void, tolvarin::rdp::RdpSessionError>;
    // Named, not temporaries: g++ 12 destroys a temporary coroutine argument twice.
    const std::string session_id = "s1";
    const std::string gone_id = "gone";
    const auto resize = [](tolvarin::rdp::CommandReply::Sender reply) {
        return SessionCommand{SessionCommand::Resize{1024, 768, 1.0, std::move(reply)}};
    };
    {
        SCOPED_TRACE("the loop answers");
        auto session = register_session(*manager, "s1");
        auto pending =
            asio::co_spawn(asio::make_strand(tolvarin::runtime::io()),
                           tolvarin::rdp::send_session_command<void>(*manager, session_id, resize),
                           asio::use_future);
        auto got = run(session.commands.recv());
        ASSERT_TRUE(got.has_value());
        auto* message = std::get_if<SessionCommand::Resize>(&got->message);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->width, 1024);
        (void)message->reply.send(
            Reply(std::unexpect, tolvarin::rdp::RdpSessionError::unknown_drive(7)));
        auto r = pending.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "Resource not found: drive device_id=7")
            << "the reply's own code comes through";
        manager->sessions.clear();
    }
    {
        SCOPED_TRACE("the loop drops the message unanswered");
        auto session = register_session(*manager, "s1");
        auto pending =
            asio::co_spawn(asio::make_strand(tolvarin::runtime::io()),
                           tolvarin::rdp::send_session_command<void>(*manager, session_id, resize),
                           asio::use_future);
        (void)run(session.commands.recv());  // taken and released
        auto r = pending.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "Unknown error: reply channel closed (session ended?)");
        manager->sessions.clear();
    }
    {
        SCOPED_TRACE("the loop has gone");
        (void)register_session(*manager, "s1");  // the receiver is dropped at once
        auto r = run(tolvarin::rdp::send_session_command<void>(*manager, session_id, resize));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "Unknown error: send command: channel closed");
        auto input = run(tolvarin::rdp::queue_input(
            *manager, "s1", SessionCommand{SessionCommand::ReleaseInputs{}}));
        ASSERT_FALSE(input.has_value());
        EXPECT_EQ(input.error().to_string(), "Unknown error: input: channel closed");
        manager->sessions.clear();
    }
    {
        SCOPED_TRACE("no such session");
        auto r = run(tolvarin::rdp::send_session_command<void>(*manager, gone_id, resize));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "Resource not found: rdp `gone`");
    }
}

TEST(RdpCommandChannel, KeepsPushOrderAndDropsQueuedRepliesWithTheReceiver) {
    tolvarin::runtime::start();
    auto executor = tolvarin::runtime::io().get_executor();
    auto [tx, rx] = tolvarin::rdp::make_command_channel(executor);
    auto second_tx = tx;
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(
            (i % 2 ? second_tx : tx)
                .send(SessionCommand{SessionCommand::Input{{tessel::input::MouseMove{i, i}}}}));
    }
    EXPECT_TRUE(rx.ready());
    for (std::uint16_t i = 0; i < 3; ++i) {
        auto polled = rx.try_recv();
        ASSERT_TRUE(polled.command);
        auto& input = std::get<SessionCommand::Input>(polled.command->message);
        EXPECT_EQ(std::get<tessel::input::MouseMove>(input.operations.at(0)).x, i);
    }
    EXPECT_FALSE(rx.ready());
    auto [reply_tx, reply_rx] = tolvarin::rdp::CommandReply::make(executor);
    EXPECT_FALSE(tx.send(SessionCommand{SessionCommand::DriveUnmount{7, std::move(reply_tx)}}));
    {
        auto dropped = std::move(rx);
    }
    EXPECT_TRUE(reply_rx.settled()) << "the queued reply slot closed with the receiver";
    EXPECT_TRUE(tx.send(SessionCommand{SessionCommand::ReleaseInputs{}}).has_value());
}

TEST(RdpCommandChannel, ReportsClosedOnceEverySenderIsGone) {
    tolvarin::runtime::start();
    auto executor = tolvarin::runtime::io().get_executor();
    auto [tx, rx] = tolvarin::rdp::make_command_channel(executor);
    EXPECT_FALSE(rx.try_recv().closed);
    EXPECT_FALSE(tx.send(SessionCommand{SessionCommand::ReleaseInputs{}}));
    {
        auto gone = std::move(tx);
    }
    auto queued = rx.try_recv();
    EXPECT_TRUE(queued.command.has_value()) << "what was queued is still delivered";
    EXPECT_TRUE(rx.try_recv().closed);
    EXPECT_FALSE(run(rx.recv()).has_value());
}

// A waiting exclusive holder (rdp_stop) keeps later shared holders (rdp_ack) waiting.
TEST(RdpRegistryLock, GrantsInArrivalOrder) {
    tolvarin::rdp::FairRwLock lock;
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard guard(mutex);
        order.push_back(std::move(what));
    };
    auto first = run(lock.lock_shared());
    auto writer = std::async(std::launch::async, [&] {
        auto g = run(lock.lock());
        note("writer");
    });
    ASSERT_TRUE(tolvarin::testing::eventually([&] { return lock.waiting() == 1; }, 5s));
    auto reader = std::async(std::launch::async, [&] {
        auto g = run(lock.lock_shared());
        note("reader");
    });
    ASSERT_TRUE(tolvarin::testing::eventually([&] { return lock.waiting() == 2; }, 5s))
        << "a reader overtook the waiting writer";
    first.unlock();
    writer.get();
    reader.get();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
    EXPECT_EQ(order[1], "reader");
}

TEST(RdpDesktopSize, PayloadIsCompactWithKeysInOrder) {
    EXPECT_EQ(tolvarin::rdp::desktop_size_payload("s\"1", 1920, 1080),
              R"({"id":"s\"1","width":1920,"height":1080})");
    CommandApp app;
    tolvarin::rdp::emit_desktop_size_or_warn(app, "s1", 800, 600);
    auto events = app.events_named("rdp:desktop-size");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"id":"s1","width":800,"height":600})");
    EXPECT_EQ(events[0].window, "");
}

TEST(RdpWindowScale, MonitorOfTheMainWindowElseOne) {
    using tolvarin::shell::Monitor;
    struct Case {
        const char* name;
        std::expected<std::optional<Monitor>, std::string> monitor;
        bool main_window;
        double scale;
    };
    const Case cases[] = {
        {"fractional", std::optional<Monitor>(Monitor{"m", {}, 1.5}), true, 1.5},
        {"double", std::optional<Monitor>(Monitor{"m", {}, 2.0}), true, 2.0},
        {"no monitor", std::optional<Monitor>(), true, 1.0},
        {"query fails", std::unexpected(std::string("gone")), true, 1.0},
        {"no main window", std::optional<Monitor>(Monitor{"m", {}, 1.5}), false, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandApp::Options options;
        options.windows =
            c.main_window ? std::vector<std::string>{"main"} : std::vector<std::string>{"other"};
        CommandApp app(options);
        app.test_window(c.main_window ? "main" : "other")->set_monitor(c.monitor);
        auto pending =
            asio::co_spawn(asio::make_strand(tolvarin::runtime::io()),
                           tolvarin::rdp::main_window_scale_factor(app), asio::use_future);
        // The question goes to the main thread, which this thread is.
        ASSERT_TRUE(tolvarin::testing::eventually(
            [&] {
                (void)app.pump();
                return pending.wait_for(0ms) == std::future_status::ready;
            },
            5s, 1ms));
        EXPECT_EQ(pending.get(), c.scale);
    }
}

class RdpStartRefusals : public RdpCommands {
  protected:
    Json args(std::uint16_t port, std::string id = "s1") {
        return Json{{"frameCh", CommandApp::channel_ref(app.new_channel_id())},
                    {"pointerCh", CommandApp::channel_ref(app.new_channel_id())},
                    {"id", std::move(id)},
                    {"width", 1024},
                    {"height", 768},
                    {"host", "127.0.0.1"},
                    {"port", port},
                    {"username", "u"},
                    {"password", "Secr3t-word"}};
    }
};

TEST_F(RdpStartRefusals, AStalledConnectionEndsAtTheLimitWithoutARecord) {
    tolvarin::testing::StallingListener listener;
    tolvarin::rdp::RdpStartSettings settings;
    settings.connect_limit = 300ms;
    (void)app.state().manage(std::make_shared<tolvarin::rdp::RdpStartSettings>(settings));
    const auto started = std::chrono::steady_clock::now();
    auto answer = app.call("rdp_start", args(listener.port()), "main", 10s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.text, R"({"code":"connect-timeout","message":"Connection timed out: )"
                           R"(rdp connect: connection timed out after 300ms"})");
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(manager->sessions.empty());
    const auto entry = log.line_with("=>rdp_start");
    EXPECT_NE(entry.find(R"(=>rdp_start, id: "s1", dest: "127.0.0.1:)"), std::string::npos)
        << entry;
    EXPECT_EQ(log.count("rdp_start failed"), 0u);
    EXPECT_EQ(log.count("Secr3t-word"), 0u);
}

TEST_F(RdpStartRefusals, AnInvalidProxyEndpointIsRefusedWithoutARecord) {
    struct Case {
        Json data;
        const char* message;
    };
    const Case cases[] = {
        {{{"host", " "}, {"port", 3128}}, "Invalid parameter: proxy host must not be empty"},
        {{{"host", "p"}, {"port", 0}}, "Invalid parameter: proxy port must not be 0"},
        {{{"host", "p"}, {"port", 1080}, {"user", ""}, {"password", "Pr0xy-pw"}},
         "Invalid parameter: proxy user must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        for (const char* kind : {"HttpProxy", "Socks5Proxy"}) {
            auto arguments = args(1);
            arguments["transport"] = Json{{"type", kind}, {"data", c.data}};
            auto answer = app.call("rdp_start", arguments, "main", 10s);
            EXPECT_EQ(answer.json()["message"], c.message) << answer.text;
            EXPECT_EQ(answer.json()["code"], "invalid-parameter");
        }
    }
    EXPECT_EQ(log.count("rdp_start failed"), 0u);
    EXPECT_EQ(log.count("Pr0xy-pw"), 0u);
    EXPECT_TRUE(manager->sessions.empty());
}

TEST_F(RdpStartRefusals, ARunningIdentifierIsRefusedBeforeConnecting) {
    auto session = register_session(*manager, "s1");
    tolvarin::testing::StallingListener listener;  // would stall: the refusal must come first
    auto answer = app.call("rdp_start", args(listener.port()), "main", 10s);
    EXPECT_EQ(answer.text,
              R"({"code":"already-exists","message":"Resource already exists: rdp s1"})");
    const auto failure = log.line_with("rdp_start failed");
    EXPECT_NE(failure.find(R"(rdp_start failed: Resource already exists: rdp s1, id: "s1", )"
                           R"(dest: "127.0.0.1:)"),
              std::string::npos)
        << failure;
    EXPECT_NE(failure.find(", scale_factor: 1, physical_width: 1024, physical_height: 768"),
              std::string::npos)
        << failure;
    EXPECT_EQ(log.count("Secr3t-word"), 0u);
}

}  // namespace

namespace {

TEST_F(RdpCommands, ResizeChecksItsSizeInOrderBeforeReachingTheSession) {
    auto session = register_session(*manager, "s1");
    struct Row {
        int width, height;
        const char* message;
    };
    const Row rows[] = {
        {199, 600, "width must be between 200 and 8192, got 199"},
        {8193, 100, "width must be between 200 and 8192, got 8193"},
        {1921, 100, "height must be between 200 and 8192, got 100"},
        {1921, 1081, "width must be an even number, got 1921"},
        {1920, 1081, "height must be an even number, got 1081"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        auto answer =
            app.call("rdp_resize", {{"id", "s1"}, {"width", row.width}, {"height", row.height}});
        EXPECT_EQ(answer.text,
                  std::string(R"({"code":"invalid-parameter","message":"Invalid parameter: )") +
                      row.message + "\"}");
        EXPECT_EQ(log.count(fmt::format("rdp_resize failed: Invalid parameter: {}, id: \"s1\", "
                                        "width: {}, height: {}",
                                        row.message, row.width, row.height)),
                  1u)
            << log.text();
    }
    EXPECT_FALSE(session.commands.ready()) << "a failed check sends nothing";
}

TEST_F(RdpCommands, ResizeSendsTheSizeWithTheWindowScaleAndWaitsWithoutTheLock) {
    using tolvarin::shell::Monitor;
    for (const double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        auto session = register_session(*manager, "s1");
        app.test_window("main")->set_monitor(std::optional<Monitor>(Monitor{"m", {}, scale}));
        auto pending = app.start("rdp_resize", {{"id", "s1"}, {"width", 8192}, {"height", 200}});
        ASSERT_TRUE(tolvarin::testing::eventually(
            [&] {
                (void)app.pump();
                return session.commands.ready();
            },
            5s, 1ms));
        auto polled = session.commands.try_recv();
        ASSERT_TRUE(polled.command);
        auto& resize = std::get<SessionCommand::Resize>(polled.command->message);
        EXPECT_EQ(resize.width, 8192);
        EXPECT_EQ(resize.height, 200);
        EXPECT_EQ(resize.scale_factor, scale);
        // While the command waits, the registry is free: a stop takes it exclusively.
        EXPECT_EQ(app.call("rdp_stop", Json{{"id", "s1"}}).text, "null");
        (void)resize.reply.send(std::unexpected(tolvarin::rdp::RdpSessionError::make(
            tolvarin::rdp::RdpSessionError::Kind::Resize,
            "resize abandoned: Display Control DVC never became ready")));
        auto answer = pending.wait(5s);
        EXPECT_EQ(
            answer.text,
            R"({"code":"internal-error","message":"Unknown error: resize abandoned: Display Control DVC never became ready"})");
        const std::string context = scale == 1.0 ? "1.0" : "1.5";
        EXPECT_EQ(log.count("=>rdp_resize, id: \"s1\", width: 8192, height: 200"),
                  scale == 1.0 ? 1u : 2u);
        EXPECT_EQ(log.count("rdp_resize failed: Unknown error: resize abandoned: Display Control "
                            "DVC never became ready, id: \"s1\", width: 8192, height: 200, "
                            "scale_factor: " +
                            context),
                  1u)
            << log.text();
        manager->sessions.clear();
    }
}

}  // namespace
