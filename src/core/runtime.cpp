// The process-wide runtime: worker threads around one io_context and a blocking pool.
#include "core/runtime.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tolvarin::runtime {
namespace {

// The guard is built from io's executor, so io must stay declared above it. While the guard holds,
// run() does not return on an empty queue, which keeps idle workers alive.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::unique_ptr<asio::thread_pool> blocking;
    std::vector<std::thread> workers;
};

// Guards the globals below and the worker list. It is not recursive, so callers take it only after
// instance() has returned.
std::mutex g_mutex;
Runtime* g_runtime = nullptr;
std::function<void(std::function<void()>)> g_main_poster;
std::thread::id g_main_thread;
bool g_main_thread_set = false;

Runtime& instance() {
    std::lock_guard lock(g_mutex);
    if (g_runtime == nullptr) {
        // Leaked on purpose: threads of other subsystems may still post while the process ends.
        g_runtime = new Runtime();  // NOLINT(cppcoreguidelines-owning-memory)
        // hardware_concurrency() may report 0; the pool then still gets 4 threads, while 16 cores
        // give 16.
        g_runtime->blocking =
            std::make_unique<asio::thread_pool>(std::max(4U, std::thread::hardware_concurrency()));
    }
    return *g_runtime;
}

}  // namespace

void start(unsigned workers) {
    Runtime& rt = instance();
    std::lock_guard lock(g_mutex);
    if (!rt.workers.empty()) return;
    if (workers == 0) workers = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        rt.workers.emplace_back([&rt] { rt.io.run(); });
    }
}

void stop() {
    Runtime& rt = instance();
    // The list is swapped out under the lock but joined without it: a job still running may call
    // io() or post_main(), which take the same mutex, and the join would deadlock. A second call
    // finds the list empty and returns.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(g_mutex);
        workers.swap(rt.workers);
    }
    if (workers.empty()) return;
    rt.guard.reset();
    rt.io.stop();
    for (auto& t : workers) {
        // A thread cannot join itself, so a worker that calls stop() is detached.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

unsigned worker_count() {
    Runtime& rt = instance();
    std::lock_guard lock(g_mutex);
    return static_cast<unsigned>(rt.workers.size());
}

asio::io_context& io() {
    return instance().io;
}
asio::thread_pool& blocking() {
    return *instance().blocking;
}

void set_main_poster(std::function<void(std::function<void()>)> poster) {
    std::lock_guard lock(g_mutex);
    g_main_poster = std::move(poster);
}

void post_main(std::function<void()> fn) {
    std::function<void(std::function<void()>)> poster;
    {
        std::lock_guard lock(g_mutex);
        poster = g_main_poster;
    }
    // With a poster but no marked thread, on_main_thread() is true and `fn` runs inline on the
    // caller.
    if (!poster || on_main_thread()) {
        fn();
        return;
    }
    poster(std::move(fn));
}

bool on_main_thread() {
    std::lock_guard lock(g_mutex);
    return !g_main_thread_set || g_main_thread == std::this_thread::get_id();
}

void mark_main_thread() {
    std::lock_guard lock(g_mutex);
    g_main_thread = std::this_thread::get_id();
    g_main_thread_set = true;
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                   std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other, and the await resumes once both have ended, so
    // an operation slow to react to cancellation can outlast `limit`. Index 0 is `op`.
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 0;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tolvarin::runtime
