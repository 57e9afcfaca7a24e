// The session loop on a real connection (xrdp with TLS, FreeRDP's shadow server with
// network-level authentication, both on 127.0.0.1): the stop signal ends it with our shutdown
// request, the server's side going away ends it as the server says goodbye (or does not), and
// a monitor layout that makes xrdp activate the session anew leaves the new desktop drawn.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "rdp/commands/connect_command_error.hpp"
#include "rdp/commands/session_command_error.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/session/loop.hpp"
#include "rdp_session/session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/shadow_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_server.hpp"
#include "support/xrdp_session.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/drdynvc_client.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace asio = boost::asio;
using Result = std::expected<void, command::CommandError>;
using Clock = std::chrono::steady_clock;

struct Peer {
    virtual ~Peer() = default;
    [[nodiscard]] virtual std::uint16_t port() const = 0;
    virtual void end() = 0;  // the server process goes away
    [[nodiscard]] virtual std::string user() const = 0;
    [[nodiscard]] virtual std::string password() const = 0;
    // Once the first frame has arrived: a desktop session paints its screen, so that a drawn
    // desktop can be told from an empty one. False (with `why`) when it could not.
    [[nodiscard]] virtual bool prepare(std::string& why) = 0;
};

template <class Server>
struct PeerOf final : Peer {
    PeerOf() : server(std::make_unique<Server>()) {}
    std::uint16_t port() const override { return server->port(); }
    void end() override { server.reset(); }
    std::string user() const override {
        if constexpr (requires { server->user(); }) return server->user();
        return "tester";
    }
    std::string password() const override {
        if constexpr (requires { server->password(); }) return server->password();
        return "Sh4dow-pw";
    }
    bool prepare(std::string& why) override {
        if constexpr (requires { server->run_in_session({}); }) {
            if (!server->wait_for_session(std::chrono::seconds(30))) {
                why = server->error();
                return false;
            }
            auto painted = server->run_in_session({"xsetroot", "-solid", "#5080b0"});
            why = painted.output;
            return painted.exit_code == 0;
        }
        return true;
    }
    std::unique_ptr<Server> server;
};

// What the test does once the first server frame has been processed.
enum class Then : std::uint8_t { Stop, EndServer, Relayout, Resize };

// Pixels of the colour a desktop session's root window is painted with (#5080b0).
std::size_t painted_pixels(const tessel::session::DecodedImage& image) {
    std::size_t n = 0;
    const auto px = image.data();
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        n += px[i] == 0x50 && px[i + 1] == 0x80 && px[i + 2] == 0xb0;
    }
    return n;
}

std::size_t lit_pixels(const tessel::session::DecodedImage& image) {
    std::size_t n = 0;
    const auto px = image.data();
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) n += (px[i] | px[i + 1] | px[i + 2]) != 0;
    return n;
}

// One session: the connection, the I/O actor, the loop and the test's own step beside it.
struct SessionRun {
    SessionRun(Peer& p, Then t, const asio::any_io_executor& ex)
        : peer(p), then(t), write(make_write_queue(ex)), pdu(make_pdu_channel(ex)) {}

    asio::awaitable<Result> session() {
        ConnectInputs in;
        in.session_id = "s1";
        in.host = "127.0.0.1";
        in.port = peer.port();
        in.username = peer.user();
        in.password = core::SecretString{peer.password()};
        in.width = 1024;
        in.height = 768;
        in.data_dir = data.path();
        auto connected = co_await rdp_connect(std::move(in));
        if (!connected) co_return Result{std::unexpect, to_command_error(connected.error())};
        auto& c = *connected;
        auto ex = co_await asio::this_coro::executor;
        auto made = make_session_state(nullptr, "s1", std::move(c.connection), c.counters, ex);
        if (!made) co_return Result{std::unexpect, to_command_error(made.error())};
        state = std::move(*made);
        std::string id = "s1";  // named: g++ 12 mishandles temporary coroutine arguments
        asio::co_spawn(ex,
                       io_actor(std::move(c.framed), std::move(id), std::move(pdu.first),
                                std::move(write.second)),
                       asio::detached);
        shutdown = std::move(c.shutdown_tx);
        commands = c.command_tx;
        asio::co_spawn(ex, step(), asio::detached);
        LoopInputs inputs{
            .stop = c.shutdown_rx,
            .commands = c.command_rx,
            .graphics_frames = c.graphics_frames,
            .graphics_events = c.graphics_events,
            .pdus = pdu.second,
            .writes = write.first,
            .frame_channel = frame_ch,
            .pointer_channel = pointer_ch,
        };
        auto ended = co_await rdp_session_loop(*state, inputs);
        if (!ended) co_return Result{std::unexpect, to_command_error(ended.error())};
        co_return Result{};
    }

    // Polls `done` every 20 ms for at most `seconds`; whether it came true.
    template <class Done>
    asio::awaitable<bool> until(Done done, int seconds = 20) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto limit = Clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (Clock::now() >= limit) co_return false;
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    asio::awaitable<void> step() {
        const auto first_frame = [this] { return state->frame_counter > 0; };
        (void)co_await until(first_frame);
        if (then == Then::EndServer) {
            peer.end();
            co_return;
        }
        if (then == Then::Relayout) {
            // The preparation blocks (it waits for the server's session and runs a program
            // in it): on a thread of its own, so that this session keeps reading its
            // connection meanwhile.
            phase = "preparing the server's session";
            std::string why;
            auto prepared = std::async(std::launch::async, [&] { return peer.prepare(why); });
            const auto ready = [&] {
                return prepared.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            };
            if (!co_await until(ready, 120)) {
                failure = "the server's session was not prepared within 120 s";
                prepared.wait();
            } else if (prepared.get()) {
                co_await relayout();
            } else {
                failure = "the desktop was not painted: " + why;
            }
        }
        if (then == Then::Resize) co_await resize();
        (void)shutdown.send(std::monostate{});
    }

    // A resize request as rdp_resize sends it, and its answer (the whole resize is bounded by
    // the Display Control retries, about 10 s, or the reactivation timer, 15 s).
    asio::awaitable<void> resize() {
        auto [tx, rx] = CommandReply::make(co_await asio::this_coro::executor);
        (void)commands.send(SessionCommand{SessionCommand::Resize{1280, 720, 1.0, std::move(tx)}});
        const auto answered = [&rx] { return rx.settled(); };
        if (!co_await until(answered, 40)) {
            resize_answer = "no answer within 40 s";
            co_return;
        }
        auto value = co_await rx.receive();
        if (!value)
            resize_answer = "closed";
        else
            resize_answer = *value ? "ok" : value->error().message();
    }

    // A monitor layout through the display control channel once the server has opened it (the
    // stage and the image are in their slots only between the loop's blocking steps); then the
    // wait for the new activation's desktop to be drawn.
    asio::awaitable<void> relayout() {
        // xrdp acts on a layout at once only when its back end is connected: wait until the
        // session's painted screen has reached us.
        const auto session_shown = [this] {
            const auto& image = state->decoded_image;
            return image &&
                   painted_pixels(*image) > std::size_t{image->width()} * image->height() / 2;
        };
        phase = "waiting for the session's painted screen";
        if (!co_await until(session_shown, 30)) {
            failure = "the session's screen did not arrive";
            co_return;
        }
        const auto send_layout = [this] {
            if (!state->active_stage) return false;
            auto* drdynvc =
                state->active_stage->static_channels().get<tessel::dvc::DrdynvcClient>();
            auto* control =
                drdynvc ? drdynvc->get<tessel::displaycontrol::DisplayControlClient>() : nullptr;
            // The server's capabilities first: a layout before them is not acted on.
            if (!control || !control->ready()) return false;
            auto layout = state->active_stage->encode_monitor_layout(801, 600);
            if (!layout) {
                failure = layout.error().to_string();
                return true;
            }
            if (!layout->has_value()) return false;
            return write_frame(write.first, std::move(**layout)).has_value();
        };
        phase = "waiting for the display control channel";
        const bool sent = co_await until(send_layout);
        if (!sent || !failure.empty()) {
            if (failure.empty()) failure = "the display control channel did not open";
            co_return;
        }
        const auto new_desktop_drawn = [this] {
            const auto& image = state->decoded_image;
            if (!image || image->width() != 800 || image->height() != 600) return false;
            lit = lit_pixels(*image);
            return lit > std::size_t{800} * 600 / 10;
        };
        phase = "waiting for the new desktop";
        drawn = co_await until(new_desktop_drawn, 60);
        phase = "done";
    }

    Peer& peer;
    Then then;
    tolvarin::testing::TempDir data;
    std::shared_ptr<testing::RecordingSink> frame_sink = std::make_shared<testing::RecordingSink>();
    shell::Channel frame_ch{1, frame_sink};
    shell::Channel pointer_ch{2, std::make_shared<testing::RecordingSink>()};
    std::pair<WriteQueueSender, WriteQueueReceiver> write;
    std::pair<PduSender, PduReceiver> pdu;
    std::unique_ptr<SessionState> state;
    core::OneShot<std::monostate>::Sender shutdown;
    SessionCommandSender commands;
    std::string resize_answer;
    std::string failure;
    // What the step was doing last (for a session that ran out of time).
    std::string phase = "waiting for the first frame";
    bool drawn = false;
    std::size_t lit = 0;
};

// Runs the session on its own io_context; the loop's result, or none on time-out.
std::optional<Result> run_session(asio::io_context& io, SessionRun& run) {
    auto done = asio::co_spawn(io, run.session(), asio::use_future);
    // Room for every bounded step of a relayout (first frame 20 s, the session's preparation
    // 30 s and more, its screen 30 s, the channel 20 s, the new desktop 60 s).
    const auto limit = Clock::now() + std::chrono::seconds(180);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           Clock::now() < limit) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return done.get();
}

struct Session {
    Session(Peer& peer, Then then) : run(peer, then, io.get_executor()) {}
    std::optional<Result> go() { return run_session(io, run); }
    asio::io_context io;
    SessionRun run;
};

// How each server's end reaches us (observed): xrdp, ended by SIGTERM, says goodbye with a
// Disconnect Provider Ultimatum (the server's Terminate, "user initiated disconnect"); the
// shadow server just goes, and its connection is reset without a word.
template <class Server>
void stop_and_server_end(bool says_goodbye) {
    {
        SCOPED_TRACE("our stop");
        PeerOf<Server> peer;
        ASSERT_TRUE(peer.server->error().empty()) << peer.server->error();
        tolvarin::testing::LogCapture log;
        Session s(peer, Then::Stop);
        auto r = s.go();
        ASSERT_TRUE(r.has_value()) << "time limit";
        EXPECT_TRUE(*r) << r->error().to_string();
        EXPECT_NE(log.line_with("rdp received shutdown signal, id: s1"), "");
    }
    {
        SCOPED_TRACE("the server goes away");
        PeerOf<Server> peer;
        ASSERT_TRUE(peer.server->error().empty()) << peer.server->error();
        tolvarin::testing::LogCapture log;
        Session s(peer, Then::EndServer);
        auto r = s.go();
        ASSERT_TRUE(r.has_value()) << "time limit";
        if (says_goodbye) {
            EXPECT_TRUE(*r) << r->error().to_string();
            EXPECT_NE(log.line_with("rdp receive terminate message, id: s1"), "");
        } else {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().kind(), command::CommandError::Kind::Connect);
            EXPECT_EQ(r->error().detail().rfind("connection lost: ", 0), 0u) << r->error().detail();
        }
        std::cout << "server end: " << log.line_with("terminate message")
                  << log.line_with("session ended by remote") << "\n";
    }
}

TEST(SessionLoopPeer, XrdpStopsOnOurSignalAndSaysGoodbyeWhenItEnds) {
    stop_and_server_end<tolvarin::testing::XrdpServer>(true);
}

TEST(SessionLoopPeer, ShadowStopsOnOurSignalAndItsEndIsALostConnection) {
    stop_and_server_end<tolvarin::testing::ShadowServer>(false);
}

// xrdp answers a monitor layout with a Deactivate All and an activation of that size (801 is
// lowered to 800), and draws the new desktop before that activation's finalization has ended:
// the session must keep those updates for the new image. It does so for a logged-in desktop
// session whose X server resizes (Xvnc through RandR); in front of a plain VNC server that
// cannot resize, it logs the layout and never starts a new activation.
TEST(SessionLoopPeer, XrdpReactivationAfterAMonitorLayoutDrawsTheNewDesktop) {
    PeerOf<tolvarin::testing::XrdpSession> peer;
    ASSERT_TRUE(peer.server->error().empty()) << peer.server->error();
    tolvarin::testing::LogCapture log;
    Session s(peer, Then::Relayout);
    auto r = s.go();
    ASSERT_TRUE(r.has_value()) << "time limit while " << s.run.phase << "; the step's failure: \""
                               << s.run.failure << "\", new desktop drawn: " << s.run.drawn << "\n"
                               << log.text() << peer.server->log_tail();
    EXPECT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ(s.run.failure, "");
    EXPECT_NE(log.line_with("rdp received DeactivateAll, id: s1"), "");
    EXPECT_TRUE(s.run.drawn) << s.run.lit << " lit pixels\n" << peer.server->log_tail();
    EXPECT_FALSE(s.run.frame_sink->messages().empty());
    // The session's own screen took the new size.
    auto info = peer.server->run_in_session({"xdpyinfo"});
    EXPECT_NE(info.output.find("dimensions:    800x600 pixels"), std::string::npos) << info.output;
    std::cout << "handed on: " << log.line_with("frames of the new activation handed on") << "\n";
}

// The shadow server mirrors its X display and cannot change its size: a resize there ends in
// one of the two ways a resize ends without a reactivation (recorded in the output).
TEST(SessionLoopPeer, ShadowAnswersAResizeItCannotCarryOut) {
    PeerOf<tolvarin::testing::ShadowServer> peer;
    ASSERT_TRUE(peer.server->error().empty()) << peer.server->error();
    tolvarin::testing::LogCapture log;
    Session s(peer, Then::Resize);
    const auto started = Clock::now();
    auto r = s.go();
    ASSERT_TRUE(r.has_value()) << "time limit";
    EXPECT_TRUE(*r) << r->error().to_string();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    const std::set<std::string> real_ends = {
        "server did not reactivate within timeout",
        "resize abandoned: Display Control DVC never became ready"};
    EXPECT_TRUE(real_ends.contains(s.run.resize_answer)) << s.run.resize_answer;
    std::cout << "shadow resize: " << s.run.resize_answer << " (session of " << took.count()
              << " ms)\n"
              << log.line_with("rdp resize") << "\n";
}

}  // namespace
}  // namespace tolvarin::rdp::session
