// The source side of an output pump: one asynchronous read at a time into a caller's area,
// optionally raced against a deadline. Any Asio stream with async_read_some (a socket-pair
// descriptor of an SSH channel, a pseudo console's pipe, a test's scripted stream) is adapted by
// StreamReader; the pump sees only ByteReader.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarin::term {

using Deadline = std::chrono::steady_clock::time_point;

// What one read gave.
//   error    none: `bytes` (> 0) landed; asio::error::eof with bytes 0: the input ended;
//            operation_aborted with timed_out: the read was cancelled at the deadline before it
//            delivered anything; anything else: the read failed.
//   bytes    how many bytes landed at the start of the area, also when timed_out is set (a read
//            that completed while its cancellation was on its way keeps what it delivered).
//   timed_out  the deadline passed before the read completed.
struct ReadResult {
    boost::system::error_code error;
    std::size_t bytes = 0;
    bool timed_out = false;
};

class ByteReader {
  public:
    virtual ~ByteReader() = default;

    // Reads at most `into.size()` (> 0) bytes into `into`. Without a deadline it waits for the
    // read alone. With one it races the read against a timer; when the timer wins, the read is
    // cancelled and its completion awaited. Either way, when this completes no read into `into`
    // is outstanding, so the caller may reuse the area at once. `into` must stay valid until it
    // completes. One read at a time per reader.
    [[nodiscard]] virtual boost::asio::awaitable<ReadResult> read_some(
        std::span<std::byte> into, std::optional<Deadline> deadline) = 0;
};

// Adapts an Asio stream whose async_read_some supports per-operation cancellation (descriptors
// and sockets do). The stream must outlive the adapter; the adapter does not close it.
template <class Stream>
class StreamReader final : public ByteReader {
  public:
    explicit StreamReader(Stream& stream) : stream_(stream) {}

    [[nodiscard]] boost::asio::awaitable<ReadResult> read_some(
        std::span<std::byte> into, std::optional<Deadline> deadline) override {
        namespace asio = boost::asio;
        const auto buffer = asio::buffer(into.data(), into.size());
        if (!deadline) {
            auto [ec, n] =
                co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
            co_return ReadResult{ec, n, false};
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        // A parallel group waits for every member, the cancelled one too, and reports each
        // member's result: bytes a cancelled read delivered anyway are not lost.
        auto [order, ec, n, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                stream_.async_read_some(buffer, asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        co_return ReadResult{ec, n, order[0] == 1};
    }

  private:
    Stream& stream_;
};

}  // namespace tolvarin::term
