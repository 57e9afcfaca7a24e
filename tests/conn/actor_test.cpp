#include "conn/ssh/engine/actor.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tolvarin::conn::ssh::actor {
namespace {

using namespace std::chrono_literals;

// A session has one error text, where a refused channel open leaves its reason and a refused
// global request writes over it: global requests wait while opens wait for their answers, but
// only for a while, so that a stream of opens does not hold a keepalive back.
TEST(GlobalRequestGate, WaitsForTheOpensOfItsSessionForAWhile) {
    auto hop = std::make_shared<HopState>();
    EXPECT_TRUE(hop->global_request_may_run());
    {
        OpenWait first;
        OpenWait second;
        first.begin(hop);
        first.begin(hop);  // counted once
        second.begin(hop);
        EXPECT_FALSE(hop->global_request_may_run());
        first.end();
        EXPECT_FALSE(hop->global_request_may_run()) << "one open still waits";
        EXPECT_TRUE(testing::eventually([&] { return hop->global_request_may_run(); }, 5s))
            << "a waiting open held the global request back for good";
        EXPECT_FALSE(hop->global_request_may_run()) << "the next one waits again";
    }
    // Opens that went away, answered or not, count no more.
    EXPECT_TRUE(hop->global_request_may_run());
    // An open that outlives its session ends without it.
    OpenWait late;
    late.begin(std::make_shared<HopState>());
    late.end();
    late.end();
    EXPECT_TRUE(hop->global_request_may_run());
}

}  // namespace
}  // namespace tolvarin::conn::ssh::actor
