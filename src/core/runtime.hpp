// The asynchronous runtime: one io_context run by worker threads (one per core), a blocking
// pool for file, process, font and sampling work, and helpers to hop between them and the
// main thread. Started once by run_app (or by a test) and stopped at exit.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::runtime {

namespace asio = boost::asio;

// Starts the workers and the blocking pool; a second call does nothing.
void start(unsigned workers = 0);
// Stops accepting work and joins the threads. Safe to call twice.
void stop();

// The runtime's io_context; work spawned on it runs on the workers.
[[nodiscard]] asio::io_context& io();
// The blocking pool.
[[nodiscard]] asio::thread_pool& blocking();

// Installs how work reaches the main thread (the shell's loop installs its poster).
void set_main_poster(std::function<void(std::function<void()>)> poster);
// Runs `fn` on the main thread soon. Without a poster installed, runs it inline.
void post_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result. Must not be called on the main
// thread itself when a poster is installed (it would wait for itself): there it runs inline.
template <class F>
auto run_on_main(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::move(fn));
    auto future = task.get_future();
    post_main([&task] { task(); });
    return future.get();
}
// True on the thread that runs the main loop (set by the shell), or when none is set.
[[nodiscard]] bool on_main_thread();
void mark_main_thread();

// Spawns a coroutine on the workers, on a strand of its own: a coroutine that races operations
// (`||`, parallel groups) must not see their completions on two threads at once. It runs to its
// end and nobody waits for it.
template <class Awaitable>
void spawn(Awaitable&& aw) {
    asio::co_spawn(asio::make_strand(io()), std::forward<Awaitable>(aw), asio::detached);
}

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its result on the
// coroutine's own executor.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(blocking(), asio::use_awaitable);
    if constexpr (std::is_void_v<R>) {
        fn();
        co_await asio::post(executor, asio::use_awaitable);
    } else {
        R result = fn();
        co_await asio::post(executor, asio::use_awaitable);
        co_return result;
    }
}

struct TimedOut {};

// Waits at most `limit` for `op`; nothing when the limit passed first (the operation is then
// cancelled through its cancellation slot). Both race on the caller's executor.
template <class T>
auto with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit)
    -> asio::awaitable<std::optional<T>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}
// The same for an operation without a result: true when it finished within the limit.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                   std::chrono::steady_clock::duration limit);

// Sleeps on the caller's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tolvarin::runtime
