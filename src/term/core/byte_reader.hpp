// The source side of an output pump: one asynchronous read at a time into a caller's area,
// optionally raced against a deadline, and a read that never waits, which tells the pump whether
// the source has more for it right now. Any Asio stream with async_read_some (a socket-pair
// descriptor of an SSH channel, a pseudo console's pipe, a test's scripted stream) is adapted by
// StreamReader; the pump sees only ByteReader.
#pragma once

#include <chrono>
#include <concepts>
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
// A read that never waits (try_read) reports asio::error::would_block, bytes 0, when nothing is
// waiting.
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

    // Takes what the source holds right now, at most `into.size()` (> 0) bytes, without
    // waiting; would_block when nothing is there. Never called while read_some is outstanding.
    // A source that cannot tell says would_block every time: the pump then takes every read as
    // the last of its burst.
    [[nodiscard]] virtual ReadResult try_read(std::span<std::byte> into) {
        (void)into;
        return ReadResult{boost::asio::error::would_block, 0, false};
    }
};

// A stream whose reads can be made without waiting: read_some(buffer, error) that reports
// would_block (Asio's descriptors and sockets once set non-blocking).
template <class Stream>
concept ReadableNow =
    requires(Stream& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
        { s.read_some(b, ec) } -> std::convertible_to<std::size_t>;
    };

// Adapts an Asio stream whose async_read_some supports per-operation cancellation (descriptors
// and sockets do). The stream must outlive the adapter; the adapter does not close it. A stream
// that has non_blocking(bool) is switched to non-blocking synchronous reads, which try_read
// uses; its asynchronous reads work as before.
template <class Stream>
class StreamReader final : public ByteReader {
  public:
    explicit StreamReader(Stream& stream) : stream_(stream) {
        if constexpr (requires(Stream& s, boost::system::error_code& ec) {
                          s.non_blocking(true, ec);
                      }) {
            boost::system::error_code ec;
            stream_.non_blocking(true, ec);
            readable_now_ = !ec;
        } else {
            readable_now_ = ReadableNow<Stream>;
        }
    }

    [[nodiscard]] ReadResult try_read(std::span<std::byte> into) override {
        if constexpr (ReadableNow<Stream>) {
            if (readable_now_) {
                boost::system::error_code ec;
                const std::size_t n =
                    stream_.read_some(boost::asio::buffer(into.data(), into.size()), ec);
                if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
                return ReadResult{ec, n, false};
            }
        }
        return ByteReader::try_read(into);
    }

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
    bool readable_now_ = false;
};

}  // namespace tolvarin::term
