// The framed transport's read loops.
#include "tessel/async/framed.hpp"

namespace tessel::async {

namespace {
// Room added when a read finds the buffer full.
constexpr std::size_t READ_RESERVE = 64;

IoError hint_error(core::DecodeError e) {
    return IoError(stream::IoKind::Other, e.to_string()).with_source(std::move(e));
}
}  // namespace

boost::asio::awaitable<IoResult<std::size_t>> FramedStream::read(RecvBuffer& buffer) {
    if (buffer.spare() == 0) buffer.reserve(READ_RESERVE);
    auto n = co_await stream_->read_some(buffer.spare_span());
    if (!n) co_return std::unexpected(std::move(n).error());
    buffer.commit(*n);
    co_return *n;
}

boost::asio::awaitable<IoResult<void>> FramedStream::write_all(
    std::span<const std::uint8_t> bytes) {
    co_return co_await stream::write_all(*stream_, bytes);
}

std::pair<std::unique_ptr<stream::AsyncStream>, std::vector<std::uint8_t>> Framed::into_inner() && {
    auto left = buffer_.bytes();
    std::vector<std::uint8_t> rest(left.begin(), left.end());
    return {stream_.release(), std::move(rest)};
}

boost::asio::awaitable<IoResult<void>> Framed::fill() {
    auto n = co_await stream_.read(buffer_);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(IoError::not_enough_bytes());
    co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<SharedBytes>> Framed::read_exact(std::size_t n) {
    while (buffer_.size() < n) {
        // Room for the whole frame at once, so a large frame is not read in small steps.
        buffer_.reserve(n - buffer_.size());
        if (auto r = co_await fill(); !r) co_return std::unexpected(std::move(r).error());
    }
    co_return buffer_.split_front(n);
}

boost::asio::awaitable<IoResult<SharedBytes>> Framed::read_by_hint(const PduHint& hint) {
    for (;;) {
        auto size = hint.frame_size(buffer_.bytes());
        if (!size) co_return std::unexpected(hint_error(std::move(size).error()));
        if (!*size) {
            if (auto r = co_await fill(); !r) co_return std::unexpected(std::move(r).error());
            continue;
        }
        const auto [matches, length] = **size;
        // A frame that is not ours and takes no byte would be dropped forever.
        if (!matches && length == 0) {
            co_return std::unexpected(IoError(stream::IoKind::Other, "frame of length 0"));
        }
        auto frame = co_await read_exact(length);
        if (!frame) co_return std::unexpected(std::move(frame).error());
        if (matches) co_return std::move(*frame);
    }
}

boost::asio::awaitable<IoResult<Pdu>> Framed::read_pdu() {
    for (;;) {
        auto size = pdu::detect_frame_size(buffer_.bytes());
        if (!size) co_return std::unexpected(hint_error(std::move(size).error()));
        if (!*size) {
            if (auto r = co_await fill(); !r) co_return std::unexpected(std::move(r).error());
            continue;
        }
        auto frame = co_await read_exact((*size)->length);
        if (!frame) co_return std::unexpected(std::move(frame).error());
        co_return Pdu{(*size)->kind, std::move(*frame)};
    }
}

boost::asio::awaitable<IoResult<void>> Framed::write_all(std::span<const std::uint8_t> bytes) {
    co_return co_await stream_.write_all(bytes);
}

}  // namespace tessel::async
