// The I/O actor over a real loopback TCP connection: frames in pieces and together, order of
// writes, the end after a read error, the queue's closing and a full PDU channel.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/io_actor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tessel/stream/stream.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// A TPKT frame of `n` bytes in all (n >= 4).
Bytes tpkt(std::size_t n, std::uint8_t fill) {
    Bytes b(n, fill);
    b[0] = 3;
    b[1] = 0;
    b[2] = static_cast<std::uint8_t>(n >> 8);
    b[3] = static_cast<std::uint8_t>(n);
    return b;
}

struct Harness {
    asio::io_context io;
    tcp::socket server{io};
    std::optional<PduReceiver> pdus;
    std::optional<WriteQueueSender> writes;
    bool actor_ended = false;

    Harness(Bytes leftover = {}) {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        auto [ps, pr] = make_pdu_channel(io.get_executor());
        auto [ws, wr] = make_write_queue(io.get_executor());
        pdus.emplace(std::move(pr));
        writes.emplace(std::move(ws));
        auto framed = std::make_unique<tessel::async::Framed>(
            tessel::stream::make_stream(std::move(client)), leftover);
        std::string id = "s1";  // named: g++ 12 mishandles temporary coroutine arguments
        asio::co_spawn(io, io_actor(std::move(framed), std::move(id), std::move(ps), std::move(wr)),
                       [this](const std::exception_ptr&) { actor_ended = true; });
    }

    // Runs the loop until `done` holds or 10 s pass.
    template <class F>
    bool run_until(F done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            io.run_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::optional<PduResult> next() {
        std::optional<PduResult> got;
        run_until([&] { return (got = pdus->try_recv()).has_value() || actor_ended; });
        if (!got) got = pdus->try_recv();
        return got;
    }
};

TEST(IoActor, ForwardsLeftoverThenWholeFramesInOrderWhateverTheirPieces) {
    const Bytes a = tpkt(10, 0xA1), b = tpkt(300, 0xB2), c = tpkt(7, 0xC3);
    Harness h(a);
    // b in two pieces, then c in the same write as b's tail.
    asio::write(h.server, asio::buffer(b.data(), 100));
    Bytes tail(b.begin() + 100, b.end());
    tail.insert(tail.end(), c.begin(), c.end());
    asio::write(h.server, asio::buffer(tail));
    for (const Bytes* want : {&a, &b, &c}) {
        auto got = h.next();
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value()) << got->error().to_string();
        EXPECT_EQ((*got)->kind, tessel::pdu::FrameKind::X224);
        EXPECT_EQ(Bytes((*got)->bytes.span().begin(), (*got)->bytes.span().end()), *want);
    }
}

TEST(IoActor, WritesInQueueOrderAndDrainsTheQueueBeforeItEnds) {
    Harness h;
    ASSERT_TRUE(h.writes->push({1, 2, 3}));
    ASSERT_TRUE(h.writes->push(Bytes(70'000, 4)));
    ASSERT_TRUE(h.writes->push({5}));
    h.writes.reset();  // closes the queue with three vectors in it
    Bytes got(3 + 70'000 + 1);
    std::size_t have = 0;
    h.server.non_blocking(true);
    ASSERT_TRUE(h.run_until([&] {
        boost::system::error_code ec;
        have += h.server.read_some(asio::buffer(got.data() + have, got.size() - have), ec);
        return have == got.size() && h.actor_ended;
    }));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(got.back(), 5);
    // Its end closed the connection and the PDU channel.
    boost::system::error_code ec;
    std::uint8_t one;
    ASSERT_TRUE(h.run_until([&] {
        h.server.read_some(asio::buffer(&one, 1), ec);
        return ec && ec != asio::error::would_block;
    }));
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(IoActor, ForwardsOneReadErrorThenStopsReadingButStillWrites) {
    Harness h;
    h.server.shutdown(tcp::socket::shutdown_send);  // the server's end of stream
    auto got = h.next();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind(), tessel::stream::IoKind::UnexpectedEof);
    EXPECT_EQ(got->error().to_string(), "not enough bytes");
    // No second copy of the error, however long the session takes to look.
    h.io.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(h.pdus->try_recv().has_value());
    EXPECT_FALSE(h.actor_ended);
    // The write side still serves the session until it closes the queue.
    ASSERT_TRUE(h.writes->push({9, 9}));
    std::uint8_t two[2] = {};
    std::size_t have = 0;
    h.server.non_blocking(true);
    ASSERT_TRUE(h.run_until([&] {
        boost::system::error_code ec;
        have += h.server.read_some(asio::buffer(two + have, 2 - have), ec);
        return have == 2;
    }));
    h.writes.reset();
    EXPECT_TRUE(h.run_until([&] { return h.actor_ended; }));
}

TEST(IoActor, StopsReadingWhileThePduChannelIsFullAndEndsWhenItsReceiverGoes) {
    Harness h;
    const Bytes frame = tpkt(4, 0);
    Bytes many;
    for (std::size_t i = 0; i < PDU_CHANNEL_CAPACITY + 50; ++i)
        many.insert(many.end(), frame.begin(), frame.end());
    asio::write(h.server, asio::buffer(many));
    // Nothing is taken yet: however long the actor runs, it holds at most the channel's room
    // plus the one result waiting to be sent.
    h.io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(h.actor_ended);
    std::size_t taken = 0;
    while (h.pdus->try_recv()) ++taken;
    EXPECT_LE(taken, PDU_CHANNEL_CAPACITY + 1);
    // Room again: the rest arrives, none lost.
    ASSERT_TRUE(h.run_until([&] {
        while (h.pdus->try_recv()) ++taken;
        return taken == PDU_CHANNEL_CAPACITY + 50;
    }));
    // With the receiver gone, the next result has nowhere to go: the actor ends.
    h.pdus.reset();
    asio::write(h.server, asio::buffer(frame));
    EXPECT_TRUE(h.run_until([&] { return h.actor_ended; }));
    EXPECT_FALSE(h.writes->push({1}));
}

}  // namespace
}  // namespace tolvarin::rdp::session
