// The asynchronous runtime: one io_context run by worker threads (one per core), a blocking
// pool for file, process, font and sampling work, and helpers to hop between them and the
// main thread. Started once by run_app (or by a test) and stopped at exit.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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
// How many workers run the io_context (none before start and after stop).
[[nodiscard]] unsigned worker_count();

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

// What a blocking job's completion carries besides the exception: its result, if it has one.
template <class F>
using BlockingSlot = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                        std::optional<std::invoke_result_t<F&>>>;

namespace detail {

// The handler with what the job gave it, run on the handler's executor.
template <class Handler, class Slot>
struct BlockingCompletion {
    Handler handler;
    std::exception_ptr error;
    Slot slot;
    void operator()() { std::move(handler)(std::move(error), std::move(slot)); }
};

// One job on the pool. Everything it holds is gone before it lets go of the awaiter's executor,
// whose tracked work keeps the awaiter's context running until then: once the completion runs,
// the awaiter may end and its context be destroyed (a strand or an io_context of a test), so
// nothing on the pool may still refer to them or to what the job captured.
template <class F, class Handler, class Executor>
class BlockingJob {
  public:
    BlockingJob(F job, Handler handler, Executor executor)
        : job_(std::move(job)), handler_(std::move(handler)), executor_(std::move(executor)) {}

    void operator()() {
        using Slot = BlockingSlot<F>;
        std::optional<BlockingCompletion<Handler, Slot>> done;
        {
            std::exception_ptr error;
            Slot slot;
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                    (*job_)();
                } else {
                    slot.emplace((*job_)());
                }
            } catch (...) {
                error = std::current_exception();
            }
            job_.reset();
            done.emplace(BlockingCompletion<Handler, Slot>{std::move(*handler_), std::move(error),
                                                           std::move(slot)});
            handler_.reset();
        }
        Executor executor = std::move(*executor_);
        executor_.reset();
        asio::post(executor, std::move(*done));
        done.reset();
        // `executor` goes last.
    }

  private:
    std::optional<F> job_;
    std::optional<Handler> handler_;
    std::optional<Executor> executor_;
};

}  // namespace detail

// Runs `fn` on the blocking pool and completes `token` with (the exception `fn` threw or null,
// its result) through the handler's associated executor: for a coroutine, the strand it runs
// on, which stays free for its other work while `fn` runs. The operation cannot be cancelled:
// once started, `fn` runs to its end and the handler is called after it. `fn` and whatever it
// captured are destroyed on the pool before the handler runs.
// `fn` runs beside whatever else the caller's executor does meanwhile, so it must own what it
// touches or reach it through a lock.
template <class F, class Token>
auto async_run_blocking(F fn, Token&& token) {
    using Slot = BlockingSlot<F>;
    auto initiate = [](auto handler, F job) {
        // Counts as work of the handler's context from here until the job has handed over.
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        using Job = detail::BlockingJob<F, decltype(handler), decltype(executor)>;
        asio::post(blocking(), Job(std::move(job), std::move(handler), std::move(executor)));
    };
    return asio::async_initiate<Token, void(std::exception_ptr, Slot)>(std::move(initiate), token,
                                                                       std::move(fn));
}

// The same for a coroutine: `co_await run_blocking(fn)` gives `fn`'s result, or rethrows what
// it threw, back on the coroutine's own executor. The result type needs no default
// constructor and may be move-only.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    // Named apart from the co_await: g++ 12 mishandles temporaries inside an awaited expression.
    auto op = async_run_blocking(std::move(fn), asio::use_awaitable);
    [[maybe_unused]] auto slot = co_await std::move(op);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*slot);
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
