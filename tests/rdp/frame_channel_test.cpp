#include "core/frame_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarin::core {
namespace {

// Values leave in the order they were sent, whatever the ring's head has wrapped to, and a
// bounded channel refuses a send past its capacity until one is received.
TEST(FrameChannel, KeepsOrderAcrossWrapsAndGrowth) {
    struct Case {
        std::size_t capacity;
        std::size_t burst;  // values sent before each drain
    };
    for (const Case c : {Case{4, 3}, Case{4, 1}, Case{0, 9}, Case{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.burst);
        auto [tx, rx] = make_channel<std::string>(c.capacity);
        int next_sent = 0;
        int next_received = 0;
        for (int round = 0; round < 5; ++round) {
            for (std::size_t i = 0; i < c.burst; ++i)
                ASSERT_TRUE(tx.try_send(std::to_string(next_sent++)));
            if (c.capacity != 0 && rx.queued() == c.capacity) {
                EXPECT_FALSE(tx.try_send("over"));
                EXPECT_TRUE(std::holds_alternative<ChannelFull>(tx.try_reserve()));
            }
            // Drain all but one, so the next round starts with the head mid-ring.
            while (rx.queued() > 1) EXPECT_EQ(*rx.try_recv(), std::to_string(next_received++));
        }
        while (auto v = rx.try_recv()) EXPECT_EQ(*v, std::to_string(next_received++));
        EXPECT_EQ(next_received, next_sent);
    }
}

}  // namespace
}  // namespace tolvarin::core
