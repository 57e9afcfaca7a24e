// run_blocking: the job runs on the blocking pool, off the awaiting coroutine's strand (which
// stays free meanwhile), and the coroutine resumes on its strand with the result or the error.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace tolvarin::runtime {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kLimit = std::chrono::seconds(20);

// Where the job ran and where the coroutine was before and after it.
struct Seen {
    std::thread::id caller;
    std::thread::id job;
    bool job_on_pool = false;
    bool job_on_strand = true;
    bool strand_free_during_job = false;
    bool resumed_on_strand = false;
    int result = 0;
};

asio::awaitable<Seen> observe(Strand strand) {
    Seen seen;
    seen.caller = std::this_thread::get_id();
    auto reached = std::make_shared<std::promise<void>>();
    auto job = [&seen, strand, reached] {
        seen.job = std::this_thread::get_id();
        seen.job_on_pool = blocking().get_executor().running_in_this_thread();
        seen.job_on_strand = strand.running_in_this_thread();
        // Another handler on the same strand gets to run while the job is busy.
        asio::post(strand, [reached] { reached->set_value(); });
        seen.strand_free_during_job =
            reached->get_future().wait_for(kLimit) == std::future_status::ready;
        return 42;
    };
    seen.result = co_await run_blocking(std::move(job));
    seen.resumed_on_strand = strand.running_in_this_thread();
    co_return seen;
}

template <class T>
T wait_for(std::future<T>& future) {
    if (future.wait_for(kLimit * 2) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish in time";
        std::abort();  // its frame still refers to this test's state
    }
    return future.get();
}

class RunBlocking : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start(2); }
    Strand strand_ = asio::make_strand(io());
};

TEST_F(RunBlocking, RunsTheJobOnThePoolAndResumesOnTheStrand) {
    auto future = asio::co_spawn(strand_, observe(strand_), asio::use_future);
    const Seen seen = wait_for(future);
    EXPECT_NE(seen.job, seen.caller);
    EXPECT_TRUE(seen.job_on_pool);
    EXPECT_FALSE(seen.job_on_strand);
    EXPECT_TRUE(seen.strand_free_during_job);
    EXPECT_TRUE(seen.resumed_on_strand);
    EXPECT_EQ(seen.result, 42);
}

// A result without a default constructor, one that can only be moved, and none at all.
struct NoDefault {
    explicit NoDefault(std::string v) : value(std::move(v)) {}
    std::string value;
};

asio::awaitable<std::string> results(Strand strand) {
    std::string out;
    auto make = [] { return NoDefault("made"); };
    const NoDefault nd = co_await run_blocking(make);
    out += nd.value;
    auto own = [] { return std::make_unique<int>(7); };
    const auto owned = co_await run_blocking(own);
    out += std::to_string(*owned);
    auto flag = std::make_shared<bool>(false);
    auto set = [flag] { *flag = true; };
    co_await run_blocking(set);
    out += *flag ? "+void" : "-void";
    out += strand.running_in_this_thread() ? "+strand" : "-strand";
    co_return out;
}

TEST_F(RunBlocking, CarriesAnyResultType) {
    auto future = asio::co_spawn(strand_, results(strand_), asio::use_future);
    EXPECT_EQ(wait_for(future), "made7+void+strand");
}

// An exception thrown by the job reaches the awaiter, on its strand, for both kinds of job.
asio::awaitable<std::string> failures(Strand strand) {
    std::string out;
    try {
        auto job = []() -> int { throw std::runtime_error("value job"); };
        (void)co_await run_blocking(job);
        out += "no throw;";
    } catch (const std::runtime_error& e) {
        out += std::string(e.what()) + (strand.running_in_this_thread() ? "@strand;" : "@other;");
    }
    try {
        auto job = [] { throw std::runtime_error("void job"); };
        co_await run_blocking(job);
        out += "no throw;";
    } catch (const std::runtime_error& e) {
        out += std::string(e.what()) + (strand.running_in_this_thread() ? "@strand;" : "@other;");
    }
    co_return out;
}

TEST_F(RunBlocking, RethrowsTheJobsExceptionInTheAwaiter) {
    auto future = asio::co_spawn(strand_, failures(strand_), asio::use_future);
    EXPECT_EQ(wait_for(future), "value job@strand;void job@strand;");
}

}  // namespace
}  // namespace tolvarin::runtime
