// The request layer's runtime against a scripted server: routing by id, time limits, what
// the reader refuses, and how the session ends.
#include "corvash/sftp/raw_session.hpp"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/scripted_peer.hpp"

namespace corvash::sftp {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::LogCapture;

// Lets the test choose the request id itself, so it can build the reply without looking at the
// request. The id is given twice, as the key to wait under and inside the packet, and the two must
// match.
asio::awaitable<Reply> send_wait(std::shared_ptr<RawSftpSession> raw, std::uint32_t id, Packet p) {
    co_return co_await raw->send_and_wait(id, std::move(p));
}

asio::awaitable<std::expected<FileAttributes, client::Error>> stat_of(
    std::shared_ptr<RawSftpSession> raw, std::string path) {
    co_return co_await raw->stat(std::move(path));
}

std::uint32_t id_of(const Packet& p) {
    return request_id(p).value_or(0);
}

// Polls, because the session finishes closing on the pool: a waiter can already have its error
// while is_closed() is still false.
bool wait_until_closed(RawSftpSession& raw) {
    return tolvarin::testing::eventually([&] { return raw.is_closed(); }, 10s, 5ms);
}

class Runtime : public testing::ScriptedPeerTest {};

TEST_F(Runtime, RepliesInAnyOrderReachTheirOwnRequests) {
    start();
    handshake();
    auto a = asio::co_spawn(pool_, stat_of(raw_, "/a"), asio::use_future);
    auto b = asio::co_spawn(pool_, stat_of(raw_, "/b"), asio::use_future);
    // The two coroutines run on a pool, so either request may reach the server first. The answers
    // are therefore chosen by path and not by order of arrival.
    auto r1 = std::get<packet::Stat>(next_request());
    auto r2 = std::get<packet::Stat>(next_request());
    // Answer the later one first; each size names the path it answers.
    for (const auto& r : {r2, r1}) {
        FileAttributes attrs;
        // Request /a expects 1 and /b expects 2. If the replies were handed out by order, the
        // sizes would be swapped in one of the two futures.
        attrs.size = r.path == "/a" ? 1 : 2;
        reply(packet::Attrs{r.id, attrs});
    }
    EXPECT_EQ(get(a)->size, 1u);
    EXPECT_EQ(get(b)->size, 2u);
    // An answered request leaves the table as its reply is delivered.
    EXPECT_EQ(raw_->pending_requests(), 0u);
}

TEST_F(Runtime, ReplyForNobodyIsLoggedAndRoutingGoesOn) {
    LogCapture log;
    start();
    handshake();
    auto fut = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    auto req = next_request();
    // No request is waiting under id 42. The real request stays open meanwhile, and the reply to
    // it afterwards shows that the reader is still running.
    reply(packet::Status{42, SftpStatusCode::Ok, "", ""});
    EXPECT_TRUE(log.has("Client error. (Packet Some(42) for unknown recipient)"));
    reply(packet::Attrs{id_of(req), {}});
    EXPECT_TRUE(get(fut));
}

TEST_F(Runtime, LateReplyAfterTimeoutFindsNoWaiter) {
    LogCapture log;
    start({.request_timeout = 1s});  // long enough for the handshake on a busy machine
    handshake();
    auto fut = asio::co_spawn(pool_, stat_of(raw_, "/slow"), asio::use_future);
    // Read so that its id is known, but left without an answer until the time limit has passed.
    auto req = next_request();
    auto r = get(fut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, client::Error::Kind::Timeout);
    EXPECT_EQ(raw_->pending_requests(), 0u) << "a timed-out request must leave the table";
    // The id is no longer in the table, so this reply is treated like one for a request that was
    // never made.
    reply(packet::Attrs{id_of(req), {}});
    EXPECT_TRUE(log.has("Packet Some(" + std::to_string(id_of(req)) + ") for unknown recipient"));
}

TEST_F(Runtime, UnknownStatusCodeFailsTheRequestAtOnceWithTheCodeKept) {
    start();
    handshake();
    auto fut = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    auto req = next_request();
    // The enum is cast from a plain number because 77 has no name in it.
    reply(packet::Status{id_of(req), static_cast<SftpStatusCode>(77), "odd", ""});
    // A reply that was dropped for its unknown code would leave the caller waiting for the request
    // timeout, and this shorter wait would fail first.
    auto r = get(fut, 3s);  // well inside the 10-second request timeout
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, client::Error::Kind::Status);
    EXPECT_EQ(static_cast<std::uint32_t>(r.error().status.status_code), 77u);
    EXPECT_EQ(to_string(r.error()), "Unknown status 77: odd");
}

TEST_F(Runtime, FramesThatCannotBeRoutedAreLoggedAndTheReaderGoesOn) {
    struct Row {
        const char* name;
        // The rows fail at different stages: a frame with no body has no type byte, type 0x63 is
        // unknown to the decoder, and the OPEN decodes well but is a request, which a server does
        // not send.
        Bytes raw;
        const char* warning;
    } rows[] = {
        {"empty frame", testing::frame_of({}),
         "Client error. (Bad message: only 0 bytes remaining, but 1 requested)"},
        {"unknown type", testing::frame_of({0x63, 0, 0, 0, 1}), "Bad message: unknown type"},
        {"request kind", *encode_packet(packet::Open{1, "f", kOpenRead, {}}),
         "Client error. (A packet was received that could not be processed.)"},
    };
    LogCapture log;
    start();
    handshake();
    for (const auto& row : rows) {
        ASSERT_TRUE(peer_->send(row.raw));
        // Waits for the warning of this frame before the next one goes out, so a failure names the
        // right row.
        EXPECT_TRUE(log.has(row.warning)) << row.name;
    }
    auto fut = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    reply(packet::Attrs{id_of(next_request()), {}});
    EXPECT_TRUE(get(fut));
}

TEST_F(Runtime, RepliesBeforeVersionAndASecondVersionAreRefused) {
    LogCapture log;
    start();
    // Sent before the handshake on purpose. The reply has the right id and kind, yet the caller
    // gets an error because no version has been received.
    auto early = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    reply(packet::Attrs{id_of(next_request()), {}});
    auto r = get(early);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, client::Error::Kind::UnexpectedPacket);

    // The refused reply has not spoiled the session: the handshake still succeeds afterwards.
    handshake();
    EXPECT_EQ(raw_->version(), 3u);
    auto again = asio::co_spawn(pool_, testing::init_of(raw_), asio::use_future);
    ASSERT_TRUE(std::holds_alternative<packet::Init>(next_request()));
    // The second Init does go out on the wire. It is the second Version in answer that is refused,
    // both to the caller and in the log.
    reply(packet::Version{3, {}});
    auto dup = get(again);
    ASSERT_FALSE(dup);
    EXPECT_EQ(to_string(dup.error()), "Duplicate version");
    EXPECT_TRUE(log.has("Duplicate version"));
}

TEST_F(Runtime, OversizeFrameEndsTheSessionAndFailsWaitersAtOnce) {
    LogCapture log;
    start();
    handshake();
    auto fut = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    (void)next_request();
    Bytes huge;
    // The length goes out with a type byte and nothing more. The session therefore has to give up
    // on the prefix alone; a reader that waited for the body would sit there until the request
    // timed out.
    put_u32(huge, 0x7FFFFFFF);  // what a hostile server might name; never allocated
    huge.push_back(103);
    ASSERT_TRUE(peer_->send(huge));
    auto r = get(fut, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "session closed");
    EXPECT_TRUE(log.has("Bad message: packet length limit exceeded"));
    EXPECT_TRUE(wait_until_closed(*raw_));
    // Once the session is closed, send_request fails in the call itself, before there is anything
    // to wait for.
    auto after = raw_->send_request(raw_->next_request_id(), packet::Stat{0, "/y"});
    ASSERT_FALSE(after);
    EXPECT_EQ(to_string(after.error()), "session closed");
}

TEST_F(Runtime, FrameAtTheInboundLimitIsAccepted) {
    // The limit applies to the number in the length prefix, which leaves out the prefix's own four
    // bytes.
    start({.max_inbound_frame = 1024});
    handshake();
    auto fut =
        asio::co_spawn(pool_, send_wait(raw_, 5, packet::Read{5, "h", 0, 1015}), asio::use_future);
    (void)next_request();
    // The 9 is 1 type byte, 4 for the id and 4 for the length of the data.
    reply(packet::Data{5, Bytes(1015, 1)});  // frame length 9 + 1015 = 1024
    auto r = get(fut);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<packet::Data>(*r).data.size(), 1015u);
}

TEST_F(Runtime, EndOfStreamFailsWaitersAtOnceAndLaterRequests) {
    start();
    handshake();
    auto fut = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    (void)next_request();
    peer_->close_output();
    // The 3 seconds are shorter than the default request timeout, so a waiter that was not woken
    // by the end of the stream shows up as a failure.
    auto r = get(fut, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "session closed");
    EXPECT_TRUE(wait_until_closed(*raw_));
    EXPECT_EQ(raw_->pending_requests(), 0u);
    // A request made after the end is refused too and does not wait for its own timeout.
    auto later = asio::co_spawn(pool_, stat_of(raw_, "/y"), asio::use_future);
    auto l = get(later, 1s);
    ASSERT_FALSE(l);
    EXPECT_EQ(to_string(l.error()), "session closed");
}

TEST_F(Runtime, WriteErrorEndsTheWriterAndFailsEveryWaiter) {
    start();
    handshake();
    // This request is already on the wire and has nothing to do with the write below. It fails as
    // well, because a broken stream can bring no more replies.
    auto waiting = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
    (void)next_request();
    // A frame far larger than the pipe holds; the server takes a few bytes and goes away,
    // so the frame stays half written.
    Bytes data(4 << 20, 0x11);
    // Returns once the frame has been handed over, not when it has been sent, so the test can go
    // on while the writer is stuck in the middle.
    auto write = raw_->write(std::span(reinterpret_cast<const std::uint8_t*>("h"), 1), 0, data);
    ASSERT_TRUE(write);
    // Reading ten bytes proves that the writer has begun the frame. Closing the pipe earlier could
    // catch it before the first byte.
    ASSERT_TRUE(peer_->read_bytes(10));
    peer_->close_input();
    auto r = get(waiting, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "session closed");
    EXPECT_TRUE(wait_until_closed(*raw_));
    // The server would read a new frame as the rest of the half-written one, so the session has to
    // refuse it.
    auto next = raw_->send_request(raw_->next_request_id(), packet::Stat{0, "/z"});
    ASSERT_FALSE(next) << "no frame may follow a half-written one";
}

TEST_F(Runtime, PacketLimitRefusesBeforeAnythingIsSent) {
    start();
    handshake();
    raw_->set_limits({.max_packet_len = 64});
    // The path alone has 100 bytes, well over the limit of 64.
    auto big = raw_->send_request(raw_->next_request_id(), packet::Stat{0, std::string(100, 'p')});
    ASSERT_FALSE(big);
    EXPECT_EQ(to_string(big.error()), "Limit exceeded: packet exceeds server limit");
    // A refused request must not stay in the table, since no reply will come to remove it.
    EXPECT_EQ(raw_->pending_requests(), 0u);
    EXPECT_FALSE(peer_->read_frame(200ms)) << "a refused request must not be sent";
    // The session is still usable after a refusal. This frame is 16 bytes: 4 for the length, 1 for
    // the type, 4 for the id, 4 for the string length and 3 for "/ok".
    auto small = raw_->send_request(raw_->next_request_id(), packet::Stat{0, "/ok"});
    EXPECT_TRUE(small);
    EXPECT_TRUE(peer_->read_frame());
}

TEST_F(Runtime, RequestIdsWrapAfterTheLargest) {
    // No handshake is needed, as the ids come from a counter on the client side. The configured
    // value is itself the first id handed out, and the next one wraps to 0 in 32 bits.
    start({.first_request_id = 0xFFFFFFFF});
    EXPECT_EQ(raw_->next_request_id(), 0xFFFFFFFFu);
    EXPECT_EQ(raw_->next_request_id(), 0u);
    EXPECT_EQ(raw_->next_request_id(), 1u);
}

TEST_F(Runtime, AbandonedAndReplacedRequestsLeaveTheTable) {
    start();
    handshake();
    {
        // The entry lives as long as this object. Leaving the block destroys it without a wait,
        // and that has to remove the entry.
        auto pending = raw_->send_request(9, packet::Stat{9, "/x"});
        ASSERT_TRUE(pending);
        EXPECT_EQ(raw_->pending_requests(), 1u);
    }
    EXPECT_EQ(raw_->pending_requests(), 0u) << "a caller that stopped waiting leaves nothing";

    auto first = raw_->send_request(11, packet::Stat{11, "/a"});
    // Takes over id 11 while the first request still waits under it. The first loses its place in
    // the table and can get no reply, so its wait ends with "sender dropped".
    auto second = raw_->send_request(11, packet::Stat{11, "/b"});
    ASSERT_TRUE(first && second);
    auto fut = asio::co_spawn(pool_, first->wait(), asio::use_future);
    auto r = get(fut);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "sender dropped");
    // The one entry left belongs to the second request. Cleaning up after the first must not
    // remove it, although both use the same id.
    EXPECT_EQ(raw_->pending_requests(), 1u);
}

// Races a request against a short timer, as a caller with its own time limit would.
asio::awaitable<bool> stat_or_give_up(std::shared_ptr<RawSftpSession> raw) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    std::string path = "/slow";
    // The first of the two to finish wins and the other is cancelled. The result is a variant with
    // the stat at index 0 and the timer at index 1.
    auto r = co_await (raw->stat(path) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
}

TEST_F(Runtime, CallerThatStopsWaitingLeavesTheTable) {
    LogCapture log;
    start();
    handshake();
    auto fut = asio::co_spawn(pool_, stat_or_give_up(raw_), asio::use_future);
    auto req = next_request();
    EXPECT_TRUE(get(fut)) << "the caller's own timer wins";
    // Cancelling the wait has to remove the entry, just as a timeout or a dropped request does.
    EXPECT_EQ(raw_->pending_requests(), 0u);
    reply(packet::Attrs{id_of(req), {}});
    EXPECT_TRUE(log.has("for unknown recipient"));
}

TEST_F(Runtime, ReplyArrivingByteByByteIsRouted) {
    start();
    handshake();
    auto fut =
        asio::co_spawn(pool_, send_wait(raw_, 3, packet::Read{3, "h", 0, 300}), asio::use_future);
    (void)next_request();
    Bytes frame = *encode_packet(packet::Data{3, Bytes(300, 0x7E)});
    // The pauses depend on the value of the byte. In this frame the zero bytes of the length, the
    // id and the data length trigger them, seven in all; 0x7E is 126 and leaves 14, so the data
    // goes out without one.
    for (std::uint8_t b : frame) {
        ASSERT_TRUE(peer_->send(Bytes{b}));
        // Pauses split the frame across reads; any split is correct, so these are not waits.
        if (b % 16 == 0) std::this_thread::sleep_for(100us);
    }
    auto r = get(fut);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<packet::Data>(*r).data, Bytes(300, 0x7E));
}

TEST_F(Runtime, GarbageFromTheServerNeverHangsOrCrashes) {
    // Seeded noise, with and without plausible small lengths in front: each waiter must end
    // (reply, timeout or session closed) within its time limit, and nothing may crash.
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        // Each seed gets a new peer and a new session, because the noise of the round before may
        // have ended the old one.
        peer_ = std::make_unique<testing::RawPeer>(pool_.get_executor());
        start({.request_timeout = 1s});
        handshake();
        auto fut = asio::co_spawn(pool_, stat_of(raw_, "/x"), asio::use_future);
        (void)next_request();
        Bytes noise(4096);
        std::uint32_t x = seed;
        for (std::size_t i = 0; i < noise.size(); ++i) {
            // A fixed recurrence in wrapping 32-bit arithmetic, so a failing seed gives the same
            // bytes again. Seed 1 begins with 1103527590, whose bits 16 to 23 are 0xC6, so the
            // first length it names is far too large.
            x = x * 1103515245u + 12345u;
            // Takes a higher byte, since the low bits of such a generator repeat after a short
            // cycle.
            noise[i] = static_cast<std::uint8_t>(x >> 16);
            // Every 64 bytes, a small length so that frames really get cut and decoded.
            if (seed % 2 == 0 && i % 64 == 0 && i + 4 < noise.size()) {
                noise[i] = noise[i + 1] = 0;
                noise[i + 2] = 0;
                noise[i + 3] = 60;  // 4 + 60: the next length lands 64 bytes on
                // Together with the loop's own step this moves past the four length bytes. Without
                // it the next passes would overwrite them with noise.
                i += 3;
            }
        }
        (void)peer_->send(noise);
        (void)get(fut, 5s);
        // Lets go of the session before the next round replaces the peer it talks to.
        raw_.reset();
    }
}

TEST_F(Runtime, CloseShutsTheWriteDirectionAndASecondCloseFails) {
    start();
    handshake();
    ASSERT_TRUE(raw_->close());
    // The server sees the end of the stream, so close() has ended the write direction and not just
    // marked the session as closed.
    EXPECT_TRUE(peer_->read_eof());
    EXPECT_TRUE(wait_until_closed(*raw_));
    // A second close is reported as an error and is not silently accepted, so a caller that may
    // close twice has to expect this result.
    auto again = raw_->close();
    ASSERT_FALSE(again);
    EXPECT_EQ(to_string(again.error()), "SendError: channel closed");
}

}  // namespace
}  // namespace corvash::sftp
