// The framed transport: whole protocol frames out of one connection's byte stream. A size
// detector (a hint) tells how long the next frame is; the frame is split off the receive
// buffer and handed out whole. Outgoing byte sequences are written whole and flushed.
//
// Cancellation: every operation may be abandoned at its await; bytes already read stay
// buffered and the next operation starts from them. A frame leaves the buffer only when it is
// handed out. One owner, one operation at a time; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/async/shared_bytes.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/pdu/fast_path/frame_size.hpp"
#include "tessel/stream/stream.hpp"

namespace tessel::async {

using stream::IoError;
using stream::IoResult;

// The size detector of a frame: need more, (matches, length), or a decode error.
using PduHint = connector::PduSizeHint;

// The Early User Authorization Result: always 4 bytes, whatever is buffered.
class CredsspEarlyUserAuthResultHint final : public PduHint {
  public:
    [[nodiscard]] connector::FrameSizeResult frame_size(core::Bytes) const override {
        return connector::FrameSize{true, 4};
    }
    [[nodiscard]] std::string_view debug_name() const override {
        return "CredsspEarlyUserAuthResultHint";
    }
};
inline const CredsspEarlyUserAuthResultHint CREDSSP_EARLY_USER_AUTH_RESULT_HINT{};

// The adapter over the stream that a framed transport reads into its buffer.
class FramedStream {
  public:
    explicit FramedStream(std::unique_ptr<stream::AsyncStream> stream)
        : stream_(std::move(stream)) {}

    // Reads once into the buffer's whole spare room (64 bytes are reserved when there is
    // none); answers the count appended, 0 at the end of the stream.
    [[nodiscard]] boost::asio::awaitable<IoResult<std::size_t>> read(RecvBuffer& buffer);
    // Every byte, then a flush.
    [[nodiscard]] boost::asio::awaitable<IoResult<void>> write_all(
        std::span<const std::uint8_t> bytes);

    [[nodiscard]] stream::AsyncStream& get() noexcept { return *stream_; }
    [[nodiscard]] std::unique_ptr<stream::AsyncStream> release() noexcept {
        return std::move(stream_);
    }

  private:
    std::unique_ptr<stream::AsyncStream> stream_;
};

struct Pdu {
    pdu::FrameKind kind;
    SharedBytes bytes;
};

class Framed {
  public:
    explicit Framed(std::unique_ptr<stream::AsyncStream> stream) : stream_(std::move(stream)) {}
    // The leftover bytes are the first ones handed out.
    Framed(std::unique_ptr<stream::AsyncStream> stream, std::span<const std::uint8_t> leftover)
        : stream_(std::move(stream)), buffer_(leftover) {}

    // The stream and the bytes still buffered; the transport is spent.
    [[nodiscard]] std::pair<std::unique_ptr<stream::AsyncStream>, std::vector<std::uint8_t>>
    into_inner() &&;

    [[nodiscard]] std::span<const std::uint8_t> peek() const noexcept { return buffer_.bytes(); }

    // Exactly `n` bytes from the front; the stream ending first fails with UnexpectedEof "not
    // enough bytes" and the partial bytes stay buffered.
    [[nodiscard]] boost::asio::awaitable<IoResult<SharedBytes>> read_exact(std::size_t n);
    // The next RDP frame (fast-path or X.224) and its kind; a size error is kind Other
    // carrying the decode error.
    [[nodiscard]] boost::asio::awaitable<IoResult<Pdu>> read_pdu();
    // The next frame `hint` matches; frames it sizes but does not match are dropped.
    [[nodiscard]] boost::asio::awaitable<IoResult<SharedBytes>> read_by_hint(const PduHint& hint);
    [[nodiscard]] boost::asio::awaitable<IoResult<void>> write_all(
        std::span<const std::uint8_t> bytes);

    [[nodiscard]] stream::AsyncStream& stream() noexcept { return stream_.get(); }

  private:
    [[nodiscard]] boost::asio::awaitable<IoResult<void>> fill();

    FramedStream stream_;
    RecvBuffer buffer_;
};

}  // namespace tessel::async
