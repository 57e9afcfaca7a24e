// A stream layer under the WebSocket client that watches the server's bytes for the one frame
// header fault Beast does not check: a 64-bit payload length whose most significant bit is set
// (RFC 6455, 5.2: "the most significant bit MUST be 0"). Beast takes such a length for a
// message too big and closes with 1009; the peer broke the framing, which is a protocol error
// (1002). The guard turns the length into a non-canonical one in the bytes Beast is about to
// parse, so that Beast fails the connection through its own close handshake with 1002.
//
//   server bytes:  HTTP/1.1 101 ... CRLF CRLF | 0x82 0x7F [8-byte length] [payload] | ...
//   scanner:       Http ------------------------> Header -------------------> Payload -> Header
//                  a length with its top bit set: Header -> Rewrite (its first six bytes
//                  become 0) -> Spent (nothing more is watched: the connection is failing)
//
// Thread-safety: as the next layer's; one read at a time, as Beast issues them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace tolvarin::conn::ws {

// Follows the server's byte stream: the upgrade response's headers, then frame headers and
// payloads. I/O-free; fed every byte read, in order, in pieces of any size.
class FrameLengthScanner {
  public:
    // Inspects `bytes` (the next ones of the stream) and rewrites a refused length in place.
    void scan(std::span<std::byte> bytes);
    // True once a length with its top bit set was seen (and rewritten); nothing is watched
    // after it, since the connection is failing.
    [[nodiscard]] bool refused() const {
        return state_ == State::Rewrite || state_ == State::Spent;
    }

  private:
    enum class State : std::uint8_t { Http, Header, Payload, Rewrite, Spent };
    // Frame header: 2 bytes, an extended length of 2 or 8 bytes, a masking key of 4 bytes.
    static constexpr std::size_t kBaseHeader = 2;

    void header_byte(std::byte b);

    State state_ = State::Http;
    // Http: how much of "\r\n\r\n" the last bytes matched.
    std::size_t crlf_matched_ = 0;
    // Header: bytes seen of the current header, how many it has in all, the extended length.
    std::size_t header_seen_ = 0;
    std::size_t header_size_ = kBaseHeader;
    std::size_t length_bytes_ = 0;
    std::uint64_t length_ = 0;
    // Payload: bytes of the current frame still to come.
    std::uint64_t payload_left_ = 0;
    // Rewrite: high bytes of the refused length still to be made 0.
    std::size_t zero_left_ = 0;
};

// The layer itself: reads pass through the scanner, writes go straight to `Next`.
template <class Next>
class FrameGuard {
  public:
    using next_layer_type = std::remove_reference_t<Next>;
    using executor_type = typename next_layer_type::executor_type;

    template <class... Args>
    explicit FrameGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }
    [[nodiscard]] bool refused_length() const { return scanner_.refused(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    template <class MutableBuffers>
    struct ReadOp {
        FrameGuard& guard;
        MutableBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                guard.next_.async_read_some(buffers, std::move(self));
                return;
            }
            guard.inspect(buffers, n);
            self.complete(ec, n);
        }
    };

    template <class MutableBuffers>
    void inspect(const MutableBuffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer b(*it);
            const std::size_t take = std::min(n, b.size());
            scanner_.scan(std::span(static_cast<std::byte*>(b.data()), take));
            n -= take;
        }
    }

    Next next_;
    FrameLengthScanner scanner_;
};

// Beast ends the connection through these (found by argument-dependent lookup): the closing
// is the next layer's.
template <class Next>
void teardown(boost::beast::role_type role, FrameGuard<Next>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuard<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tolvarin::conn::ws
