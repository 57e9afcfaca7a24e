// The teardown's bound on the I/O actor: an actor whose write is stuck on a peer that stopped
// reading is ended by shutting its socket down.
// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "rdp/commands/io_actor_task.hpp"
#include "rdp_commands/stalling_listener.hpp"
#include "support/log_capture.hpp"
#include "tessel/stream/stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvarin::rdp::session::IoActorTask;

IoActorTask::End run_actor(std::size_t queued_mib) {
    tolvarin::runtime::start();
    tolvarin::testing::StallingListener peer;
    asio::ip::tcp::socket socket(tolvarin::runtime::io());
    socket.connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    const tolvarin::platform::SocketRef fd(socket.native_handle());
    auto framed = std::make_unique<tessel::async::Framed>(
        std::make_unique<tessel::stream::AsioStream<asio::ip::tcp::socket>>(std::move(socket)));
    auto executor = asio::make_strand(tolvarin::runtime::io());
    auto [pdu_tx, pdu_rx] = tolvarin::rdp::session::make_pdu_channel(executor);
    auto [write_tx, write_rx] = tolvarin::rdp::session::make_write_queue(executor);
    for (std::size_t i = 0; i < queued_mib; ++i) {
        EXPECT_TRUE(write_tx.push(std::vector<std::uint8_t>(1 << 20, 0x5A)));
    }
    IoActorTask actor(std::move(framed), fd, "t1", std::move(pdu_tx), std::move(write_rx));
    {
        auto closing = std::move(write_tx);  // the teardown's first step
    }
    auto pdus = std::optional(std::move(pdu_rx));
    pdus.reset();
    const std::string id = "t1";
    return asio::co_spawn(executor, actor.join(300ms, id), asio::use_future).get();
}

TEST(RdpIoActorTeardown, AnActorThatEndsIsJoinedAndAStuckOneIsEndedThroughItsSocket) {
    tolvarin::testing::LogCapture log;
    EXPECT_EQ(run_actor(0), IoActorTask::End::Stopped);
    EXPECT_EQ(log.count("io actor did not stop"), 0u);
    // 64 MiB cannot fit in the buffers of a peer that never reads.
    EXPECT_EQ(run_actor(64), IoActorTask::End::ForcedBySocketShutdown);
    EXPECT_EQ(log.count("io actor did not stop within 300ms, socket shut down, id: t1"), 1u);
}

}  // namespace
