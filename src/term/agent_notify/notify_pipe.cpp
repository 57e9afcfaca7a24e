// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "term/agent_notify/notify_pipe.hpp"

#include <array>
#include <cstdint>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "platform/local_socket.hpp"
#include "platform/random.hpp"

namespace tolvarin::term::agent_notify {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

// ESC "]777;" "tolv-ai-notify" ";v=1;"
constexpr std::string_view kPrefix = "\x1b]777;tolv-ai-notify;v=1;";
constexpr char kBel = '\x07';
// The read buffer starts small; most frames are short.
constexpr std::size_t kInitialBuffer = 1'024;
// pipe_reader serves one client at a time, so others wait in this queue meanwhile.
constexpr int kListenBacklog = 16;

// Plain ASCII ranges, independent of the locale. ESC, BEL and ';' are outside them, so a token
// cannot hold a second escape sequence.
bool token_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
}

// The lowest bit of one random byte decides: 6 gives false, 7 gives true.
bool coin() {
    std::uint8_t b = 0;
    platform::secure_random(std::span(&b, 1));
    return (b & 1) != 0;
}

// Done covers both the client's end and a full buffer; error is filled in only for Failed.
enum class ReadEnd { Done, Failed, Stopped };

// Reads until the client's end or kMaxRead bytes, racing the stop signal.
asio::awaitable<ReadEnd> read_client(Protocol::socket& client, std::string& buf,
                                     const StopSource::Watch& stop, std::string& error) {
    using namespace asio::experimental::awaitable_operators;
    buf.reserve(kInitialBuffer);
    std::array<char, kInitialBuffer> chunk{};
    while (buf.size() < kMaxRead) {
        // Keeps buf from growing past kMaxRead: with 100 bytes left, room is 100 and not 1,024.
        const std::size_t room = std::min(chunk.size(), kMaxRead - buf.size());
        // The first branch to finish wins and the other is cancelled. as_tuple returns a read
        // error as a value instead of throwing it, so a failed read also ends the race.
        auto got = co_await (client.async_read_some(asio::buffer(chunk.data(), room),
                                                    asio::as_tuple(asio::use_awaitable)) ||
                             stop.wait());
        if (got.index() == 1) co_return ReadEnd::Stopped;
        auto [ec, n] = std::get<0>(got);
        // The end of the stream marks the end of the frame, so here it is success and not an
        // error.
        if (ec == asio::error::eof) co_return ReadEnd::Done;
        if (ec) {
            error = ec.message();
            co_return ReadEnd::Failed;
        }
        buf.append(chunk.data(), n);
    }
    // The limit is reached and nothing more is read; valid_frame judges what has arrived.
    co_return ReadEnd::Done;
}

}  // namespace

bool valid_frame(std::string_view bytes) {
    if (bytes.size() < kMinFrame || bytes.size() > kMaxFrame) return false;
    if (!bytes.starts_with(kPrefix) || bytes.back() != kBel) return false;
    // The length cannot wrap below zero: the prefix ends in ';' and the last byte is BEL, so there
    // is at least one byte after the prefix. The prefix has 25 bytes, so a 34-byte frame leaves a
    // token of 34 - 25 - 1 = 8.
    const std::string_view token = bytes.substr(kPrefix.size(), bytes.size() - kPrefix.size() - 1);
    for (const char c : token) {
        if (!token_byte(c)) return false;
    }
    return !token.empty();
}

// Shared by the source and its watches, so a watch stays usable after the source is gone. Nothing
// is sent through the channel; closing it is the signal.
struct StopSource::Watch::State {
    explicit State(const asio::any_io_executor& ex) : wake(ex, 1) {}
    std::atomic<bool> stopped{false};
    // Closed on stop: every wait, pending or later, completes.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

StopSource::StopSource(const asio::any_io_executor& ex)
    : state_(std::make_shared<Watch::State>(ex)) {}

StopSource::~StopSource() {
    stop();
}

void StopSource::stop() {
    // A source that was moved from has no state and nothing to stop.
    if (!state_) return;
    // Only the first call closes the channel. The flag is set before that, so a waiter woken by
    // the close finds stopped() true.
    if (!state_->stopped.exchange(true)) state_->wake.close();
}

StopSource::Watch StopSource::watch() const {
    Watch w;
    w.state_ = state_;
    return w;
}

asio::awaitable<void> StopSource::Watch::wait() const {
    // The local copy keeps the state alive while the coroutine is suspended, even if the Watch
    // goes away.
    auto s = state_;
    // If the stop comes just after this check, the receive below still completes, because the
    // channel is then closed.
    if (!s || s->stopped.load()) co_return;
    (void)co_await s->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait (the other branch won) also lands here; the caller asks stopped().
}

bool StopSource::Watch::stopped() const {
    // A watch that came from no source counts as stopped, so a loop using it ends at once.
    return !state_ || state_->stopped.load();
}

std::expected<PipeServer, std::string> create_pipe_server(const asio::any_io_executor& ex,
                                                          std::string_view name,
                                                          bool first_instance) {
    const auto fail = [&](std::string cause) {
        return std::unexpected(fmt::format("create agent notification pipe `{}`: {}", name, cause));
    };
    auto path = platform::local_pipe_path(name);
    if (!path) return fail(path.error());
    auto listener = first_instance ? platform::LocalListener::listen_first(*path, kListenBacklog)
                                   : platform::LocalListener::listen_at(*path, kListenBacklog);
    if (!listener) return fail(listener.error().message());
    auto acceptor = std::make_shared<Protocol::acceptor>(ex);
    boost::system::error_code ec;
    // release() hands the descriptor over, and the acceptor closes it from here on.
    acceptor->assign(Protocol(), listener->take_socket().release(), ec);
    if (ec) return fail(ec.message());
    // The listener is kept next to the acceptor because its destruction removes the socket file;
    // pipe_reader does that when it ends.
    return PipeServer{std::make_shared<platform::LocalListener>(std::move(*listener)),
                      std::move(acceptor), path->string()};
}

// Takes its arguments by value, since the coroutine outlives the call that started it. Clients are
// served one after another, and a bad client costs only its own frame; the loop ends on stop, on a
// failed accept or when the receiver has gone.
asio::awaitable<void> pipe_reader(PipeServer server, std::string name,
                                  std::shared_ptr<FrameQueue> frames, StopSource::Watch stop) {
    using namespace asio::experimental::awaitable_operators;
    (void)name;  // the Unix socket serves every client itself: no instance to re-create
    bool receiver_gone = false;
    for (;;) {
        // Catches a stop that came while a frame was being delivered, before another client is
        // accepted.
        if (stop.stopped()) break;
        auto woke = co_await (server.acceptor->async_accept(asio::as_tuple(asio::use_awaitable)) ||
                              stop.wait());
        if (woke.index() == 1) break;
        auto [ec, client] = std::get<0>(std::move(woke));
        // A client and the stop signal ready together: either may go first.
        if (stop.stopped() && coin()) break;
        if (ec) {
            TLOG_WARN(kLogTarget, "agent notification pipe connect failed: {}", ec.message());
            break;
        }
        if (auto own = platform::check_peer_is_this_user(client.native_handle()); !own) {
            // Another user's process: not read, as a remote client is refused by a pipe.
            continue;
        }
        std::string buf;
        std::string error;
        const ReadEnd end = co_await read_client(client, buf, stop, error);
        // What was read so far is dropped, as the frame may be incomplete.
        if (end == ReadEnd::Stopped) break;
        if (end == ReadEnd::Failed) {
            TLOG_WARN(kLogTarget, "agent notification pipe read failed: {}", error);
            continue;
        }
        if (!valid_frame(buf)) {
            TLOG_WARN(kLogTarget, "discard invalid agent notification pipe frame");
            continue;
        }
        // Waits for room; the stop signal is not watched here, so a frame that was read is
        // delivered unless the receiver has gone.
        auto [sent] = co_await frames->async_send(boost::system::error_code{}, std::move(buf),
                                                  asio::as_tuple(asio::use_awaitable));
        // An error here means that the queue no longer takes frames, so reading on would be
        // pointless.
        if (sent) {
            receiver_gone = true;
            break;
        }
    }
    boost::system::error_code ignored;
    server.acceptor->close(ignored);
    server.listener.reset();  // the socket file goes
    // The receiver learns of the end from the eof code with an empty string, after the frames
    // queued before it. A receiver that has gone is not told.
    if (!receiver_gone) {
        (void)co_await frames->async_send(asio::error::eof, std::string(),
                                          asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace tolvarin::term::agent_notify
