// The asynchronous byte stream under the RDP transport layers: plain TCP, a TLS tunnel to an
// HTTPS proxy, and the TLS stream of the security upgrade all look alike to the framed
// transport and to the TLS layer that runs over them.
//
// Threads: one owner awaits one operation at a time. A read that is abandoned (its coroutine
// cancelled) loses no byte that was delivered to the caller; bytes not yet delivered stay in
// the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/stream/io_error.hpp"

namespace tessel::stream {

template <class T>
using IoResult = std::expected<T, IoError>;

class AsyncStream {
  public:
    virtual ~AsyncStream() = default;

    // Some bytes into `into` (at least one when `into` is not empty); 0 means end of stream.
    [[nodiscard]] virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(
        std::span<std::uint8_t> into) = 0;
    // Some of `bytes`: the count taken, which may be fewer than offered.
    [[nodiscard]] virtual boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> bytes) = 0;
    // Pushes out anything the stream holds back; a plain socket holds nothing.
    [[nodiscard]] virtual boost::asio::awaitable<IoResult<void>> flush() {
        co_return IoResult<void>{};
    }
    // Ends our sending side (a TLS close_notify, a TCP half close).
    [[nodiscard]] virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
    [[nodiscard]] virtual boost::asio::any_io_executor get_executor() = 0;
};

// Writes every byte, offering the rest again after a short write; a write that takes nothing
// fails with WriteZero. Then flushes.
[[nodiscard]] boost::asio::awaitable<IoResult<void>> write_all(AsyncStream& stream,
                                                               std::span<const std::uint8_t> bytes);

// Any Asio stream (a tcp::socket, an ssl::stream over one) as an AsyncStream. Owns it.
template <class S>
class AsioStream final : public AsyncStream {
  public:
    explicit AsioStream(S stream) : stream_(std::move(stream)) {}

    [[nodiscard]] S& inner() noexcept { return stream_; }

    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        auto [ec, n] =
            co_await stream_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }
    boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> bytes) override {
        auto [ec, n] =
            co_await stream_.async_write_some(boost::asio::buffer(bytes.data(), bytes.size()),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }
    boost::asio::awaitable<IoResult<void>> shutdown() override {
        boost::system::error_code ec;
        if constexpr (requires { stream_.async_shutdown(boost::asio::use_awaitable); }) {
            auto [e] =
                co_await stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
            ec = e;
        } else {
            stream_.shutdown(S::shutdown_send, ec);
        }
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return IoResult<void>{};
    }
    boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  private:
    S stream_;
};

template <class S>
[[nodiscard]] std::unique_ptr<AsyncStream> make_stream(S stream) {
    return std::make_unique<AsioStream<S>>(std::move(stream));
}

}  // namespace tessel::stream
