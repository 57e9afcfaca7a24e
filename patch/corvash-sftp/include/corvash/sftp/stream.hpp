// The byte stream the client runs on: an SSH channel in the application, a pair of pipes to
// a child sftp-server in tests. The client's reader task keeps one read and its writer task
// one write outstanding at a time, both from the session's strand, so the stream must allow
// one read and one write to run at once (as sockets, pipes and channels do).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/system/error_code.hpp>

namespace corvash::sftp {

namespace asio = boost::asio;

// An error (or none) and a byte count.
using IoResult = std::pair<boost::system::error_code, std::size_t>;

namespace detail {
// At most this many pieces in one gather write: Asio hands up to 64 to one system call, and a
// batch seldom holds more than a few frames.
inline constexpr std::size_t kMaxGather = 16;
struct GatherBuffers {
    std::array<asio::const_buffer, kMaxGather> bufs{};
    std::size_t count = 0;
    explicit GatherBuffers(std::span<const std::span<const std::uint8_t>> pieces) {
        for (auto piece : pieces) {
            if (count == kMaxGather) break;
            if (!piece.empty()) bufs[count++] = asio::const_buffer(piece.data(), piece.size());
        }
    }
    [[nodiscard]] std::span<const asio::const_buffer> sequence() const {
        return std::span(bufs).first(count);
    }
};

// One read and one write on any Asio stream object.
template <class Stream>
asio::awaitable<IoResult> read_some(Stream& in, std::span<std::uint8_t> into) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
}
template <class Stream>
asio::awaitable<IoResult> write_some(Stream& out, std::span<const std::uint8_t> from) {
    auto [ec, n] = co_await out.async_write_some(asio::buffer(from.data(), from.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
}

// One gather write on any Asio stream object.
template <class Stream>
asio::awaitable<IoResult> gather_write(Stream& out,
                                       std::span<const std::span<const std::uint8_t>> pieces) {
    GatherBuffers g(pieces);
    auto [ec, n] = co_await out.async_write_some(g.sequence(), asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
}
}  // namespace detail

class ByteStream {
  public:
    virtual ~ByteStream() = default;

    // The executor the stream's operations belong to; the session's strand is made from it.
    [[nodiscard]] virtual asio::any_io_executor get_executor() = 0;
    // Reads at least one byte. A result of 0 bytes, with or without an error, is the end of
    // the stream.
    virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) = 0;
    // Writes at least one byte or fails; 0 bytes taken counts as a failure.
    virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> from) = 0;
    // The same for several pieces in order, as one gather write where the stream has one;
    // this default writes from the first non-empty piece only.
    virtual asio::awaitable<IoResult> write_some_gather(
        std::span<const std::span<const std::uint8_t>> pieces) {
        for (auto piece : pieces) {
            if (!piece.empty()) co_return co_await write_some(piece);
        }
        co_return IoResult{boost::system::error_code{}, 0};
    }
    // Ends the write direction (the peer reads end of file); reading goes on.
    virtual asio::awaitable<boost::system::error_code> shutdown_write() = 0;
    // Makes outstanding operations complete soon with an error. Called on the session strand.
    virtual void cancel() = 0;
};

// A ByteStream over two Asio stream objects, one for each direction (a readable and a
// writable pipe, or two halves of anything alike). Shutting down the write direction closes
// the write object.
template <class ReadStream, class WriteStream>
class DuplexStream final : public ByteStream {
  public:
    DuplexStream(ReadStream in, WriteStream out) : in_(std::move(in)), out_(std::move(out)) {}

    asio::any_io_executor get_executor() override { return in_.get_executor(); }

    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) override {
        co_return co_await detail::read_some(in_, into);
    }

    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> from) override {
        co_return co_await detail::write_some(out_, from);
    }

    asio::awaitable<IoResult> write_some_gather(
        std::span<const std::span<const std::uint8_t>> pieces) override {
        co_return co_await detail::gather_write(out_, pieces);
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        boost::system::error_code ec;
        out_.close(ec);
        co_return ec;
    }

    void cancel() override {
        boost::system::error_code ec;
        in_.cancel(ec);
        if (out_.is_open()) out_.cancel(ec);
    }

  private:
    ReadStream in_;
    WriteStream out_;
};

using PipeStream = DuplexStream<asio::readable_pipe, asio::writable_pipe>;

// A ByteStream over one full-duplex Asio socket (a local or TCP stream socket). Shutting down
// the write direction sends end of file and leaves reading open.
template <class Socket>
class SocketStream final : public ByteStream {
  public:
    // send_buffer_bytes: the send buffer asked for when the socket has less (best effort).
    explicit SocketStream(Socket socket, int send_buffer_bytes = kSendBufferBytes)
        : socket_(std::move(socket)) {
        // A deeper send queue than the default (about 208 KiB on Linux, with the writer woken
        // only once three quarters have drained) keeps a server that reads 16 KiB at a time
        // fed between our wake-ups. Best effort: never lowered, and a refusal changes nothing.
        boost::system::error_code ec;
        typename Socket::send_buffer_size current;
        socket_.get_option(current, ec);
        if (!ec && current.value() < send_buffer_bytes) {
            socket_.set_option(typename Socket::send_buffer_size(send_buffer_bytes), ec);
        }
    }

    asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) override {
        co_return co_await detail::read_some(socket_, into);
    }

    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> from) override {
        co_return co_await detail::write_some(socket_, from);
    }

    asio::awaitable<IoResult> write_some_gather(
        std::span<const std::span<const std::uint8_t>> pieces) override {
        co_return co_await detail::gather_write(socket_, pieces);
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        co_return ec;
    }

    void cancel() override {
        boost::system::error_code ec;
        socket_.cancel(ec);
    }

  private:
    static constexpr int kSendBufferBytes = 1 << 20;
    Socket socket_;
};

}  // namespace corvash::sftp
