// Error texts and the write loop shared by every stream.
#include "tessel/stream/stream.hpp"

namespace tessel::stream {

std::string_view io_kind_name(IoKind kind) noexcept {
    switch (kind) {
        case IoKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoKind::WriteZero:
            return "WriteZero";
        case IoKind::InvalidData:
            return "InvalidData";
        case IoKind::Other:
            return "Other";
        case IoKind::Os:
            return "Os";
    }
    return "Other";
}

std::string IoError::to_string_alternate() const {
    std::string out = message_;
    if (const auto* src = source()) out += ": " + src->display_alternate();
    return out;
}

std::string IoError::debug_string() const {
    if (kind_ == IoKind::Os) {
        return "Os { code: " + std::to_string(code_.value()) + ", message: \"" + message_ + "\" }";
    }
    return std::string(io_kind_name(kind_)) + ": " + message_;
}

boost::asio::awaitable<IoResult<void>> write_all(AsyncStream& stream,
                                                 std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = co_await stream.write_some(bytes);
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0)
            co_return std::unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
        bytes = bytes.subspan(*n);
    }
    co_return co_await stream.flush();
}

}  // namespace tessel::stream
