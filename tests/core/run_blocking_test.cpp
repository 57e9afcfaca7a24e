// run_blocking: the job runs on the blocking pool, off the awaiting coroutine's strand (which
// stays free meanwhile), and the coroutine resumes on its strand with the result or the error.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace tolvarin::runtime {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kLimit = std::chrono::seconds(20);
// The workers of an 8-core machine (the runtime starts one per core).
constexpr unsigned kWorkers = 8;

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
    static void SetUpTestSuite() { start(kWorkers); }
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

// What a job captured is gone before its awaiter resumes, so nothing of the job (nor of the
// awaiter's context) is still held on the pool when the awaiter may end: here the awaiter's
// io_context and strand are destroyed as soon as its run returns. The capture's destructor
// watches for the resume a while; in the awaiter's place a resume would follow at once.
struct ResumeWatch {
    std::atomic<bool> resumed{false};
    std::atomic<bool> outlived{false};
    std::promise<void> destroyed;
};

struct Capture {
    explicit Capture(std::shared_ptr<ResumeWatch> watch) : watch_(std::move(watch)) {}
    Capture(Capture&&) noexcept = default;
    Capture(const Capture&) = delete;
    ~Capture() {
        if (!watch_) return;
        for (int i = 0; i < 50 && !watch_->resumed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (watch_->resumed) watch_->outlived = true;
        watch_->destroyed.set_value();
    }
    std::shared_ptr<ResumeWatch> watch_;
};

asio::awaitable<void> await_capturing_job(std::shared_ptr<ResumeWatch> watch) {
    auto job = [capture = Capture(watch)] { return 1; };
    (void)co_await run_blocking(std::move(job));
    watch->resumed = true;
}

TEST_F(RunBlocking, DestroysWhatTheJobCapturedBeforeTheAwaiterResumes) {
    for (int round = 0; round < 20; ++round) {
        auto watch = std::make_shared<ResumeWatch>();
        auto destroyed = watch->destroyed.get_future();
        {
            asio::io_context private_io;
            asio::co_spawn(asio::make_strand(private_io), await_capturing_job(watch),
                           asio::detached);
            private_io.run();
        }
        ASSERT_EQ(destroyed.wait_for(kLimit), std::future_status::ready) << "round " << round;
        ASSERT_TRUE(watch->resumed) << "round " << round;
        ASSERT_FALSE(watch->outlived) << "round " << round;
    }
}

}  // namespace
}  // namespace tolvarin::runtime
