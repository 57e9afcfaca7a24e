// A terminal's notification socket with real clients (/usr/bin/python3 writing one frame and
// closing): valid frames reach the queue unchanged and in order, invalid ones are dropped with
// the warning, the stop signal ends the reader and removes the socket.
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "platform/random.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "term/agent_notify/notify_pipe.hpp"

namespace tolvarin::term::agent_notify {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Checks which byte strings count as one notification frame, then runs the socket reader against
// real client processes. frame() builds the bytes and valid_frame() is tried on them directly. In
// the Reader fixture, send() delivers one connection's bytes, pipe_reader() judges them, and
// next() takes what reached the queue. The reader coroutine is detached, so the tests follow it
// through the queue, the captured log and the socket path.
const std::string kEsc = "\x1b";
// The token goes in unchecked, so malformed frames can be built too. The fixed part is 26 bytes:
// 25 up to the last semicolon, and the closing BEL.
std::string frame(std::string token) {
    return kEsc + "]777;tolv-ai-notify;v=1;" + token + "\x07";
}

TEST(NotifyFrame, ValidFrames) {
    const std::pair<std::string, bool> cases[] = {
        {frame("a"), true},
        {frame(std::string(8'173, 'A')), true},
        {frame("A-z_09"), true},
        {frame(""), false},
        {frame(std::string(8'174, 'A')), false},
        {frame("a.b"), false},
        {frame("a:b"), false},
        {frame("a b"), false},
        {frame("a" + kEsc), false},
        {frame("a\x07"), false},
        {kEsc + "]777;tolv-ai-notify;v=2;abc\x07", false},
        {kEsc + "]777;tolv-ai-notifx;v=1;abc\x07", false},
        {kEsc + "]777;tolv-ai-notify;v=1;abc", false},
        {kEsc + "]777;tolv-ai-notify;v=1;abc" + kEsc + "\\", false},
        {frame("a") + frame("b"), false},
    };
    // Ties both limits to the token length: 26 + 1 = 27 bytes at least, 26 + 8,173 = 8,199 at
    // most.
    EXPECT_EQ(frame("a").size(), kMinFrame);
    EXPECT_EQ(frame(std::string(8'173, 'A')).size(), kMaxFrame);
    for (const auto& [bytes, valid] : cases) {
        SCOPED_TRACE(bytes.size());
        EXPECT_EQ(valid_frame(bytes), valid);
    }
}

// The next message of the queue: its bytes, or "<end>" for the end-of-queue message.
asio::awaitable<std::string> receive_one(std::shared_ptr<FrameQueue> frames) {
    // as_tuple returns the error as a value; without it the end of the queue would be thrown out
    // of the coroutine.
    auto [ec, bytes] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::string("<end>");
    co_return bytes;
}

struct Reader {
    Reader() {
        runtime::start();
        auto made = create_pipe_server(runtime::io().get_executor(), name, true);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        // Copied before the server is moved into the coroutine below.
        path = made->path;
        asio::co_spawn(runtime::io(), pipe_reader(std::move(*made), name, frames, stop.watch()),
                       asio::detached);
    }
    // Writes `bytes` as one client and closes.
    void send(const std::string& bytes) {
        std::string hex;
        // unsigned keeps bytes from 0x80 up at two digits, without a sign. Hex lets any byte, NUL
        // included, travel as a program argument; an empty string becomes a client that connects
        // and sends nothing.
        for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
        auto code = tolvarin::testing::run_program(
            {"/usr/bin/python3", "-c",
             "import socket,sys;s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);"
             "s.sendall(bytes.fromhex(sys.argv[2]));s.close()",
             path, hex},
            "/dev/null", 20s);
        EXPECT_EQ(code, 0);
    }
    // The next queued message: its bytes, or "<end>" for the end of the queue.
    std::optional<std::string> next() {
        auto f = asio::co_spawn(runtime::io(), receive_one(frames), asio::use_future);
        // A timeout gives nullopt, which equals no expected text, so the caller's comparison fails
        // instead of hanging.
        if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return f.get();
    }

    // Declared first, so it is capturing before the constructor body starts the reader, and it is
    // destroyed last.
    tolvarin::testing::LogCapture log;
    // A fresh name for each fixture, since creating a first instance on a taken name fails.
    std::string name = std::string(kWindowsPipePrefix) + platform::uuid_v4_text();
    std::string path;
    std::shared_ptr<FrameQueue> frames =
        std::make_shared<FrameQueue>(runtime::io().get_executor(), kQueueFrames);
    StopSource stop{runtime::io().get_executor()};
};

TEST(NotifyReader, ValidFramesPassInOrderInvalidOnesAreWarned) {
    Reader r;
    const std::string big(8'173, 'B');
    // Three of the eight are valid. The five others are an empty token, a token one byte over the
    // limit, a wrong terminator, two frames in one connection, and a connection without bytes.
    const std::string sent[] = {frame("one"),
                                frame(""),
                                frame(big),
                                frame(big + "B"),
                                kEsc + "]777;tolv-ai-notify;v=1;st" + kEsc + "\\",
                                frame("x") + frame("y"),
                                "",
                                frame("two")};
    for (const auto& bytes : sent) r.send(bytes);
    EXPECT_EQ(r.next(), frame("one"));
    EXPECT_EQ(r.next(), frame(big));
    EXPECT_EQ(r.next(), frame("two"));
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return r.log.count("discard invalid agent notification pipe frame") == 5; }, 5s));
    EXPECT_NE(r.log.line_with("tolvarin_desktop_lib::term::agent_notify::windows_pipe"), "");

    r.stop.stop();
    EXPECT_EQ(r.next(), "<end>");
    // Polled, because the socket file may still exist for a moment when the end message arrives.
    EXPECT_TRUE(
        tolvarin::testing::eventually([&] { return !std::filesystem::exists(r.path); }, 5s));
}

TEST(NotifyReader, StopWhileAClientHoldsItsConnectionEndsWithoutAMessage) {
    Reader r;
    // The client sends only the start of a frame and keeps the connection open for 30 s. next()
    // gives up after 10 s, so the end seen below cannot come from the client closing.
    tolvarin::testing::ChildProcess holder(
        {.argv = {"/usr/bin/python3", "-c",
                  "import socket,sys,time;s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);"
                  "s.sendall(b'\\x1b]777;');time.sleep(30)",
                  r.path}});
    ASSERT_TRUE(holder.started());
    r.stop.stop();
    EXPECT_EQ(r.next(), "<end>");
    // This text is also part of the invalid-frame warning, so the unfinished frame must not be
    // reported either.
    EXPECT_EQ(r.log.count("agent notification pipe"), 0u);
}

TEST(NotifyReader, FirstInstanceOfATakenNameFails) {
    Reader r;
    auto again = create_pipe_server(runtime::io().get_executor(), r.name, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with("create agent notification pipe `" + r.name + "`: "))
        << again.error();
}

}  // namespace
}  // namespace tolvarin::term::agent_notify
