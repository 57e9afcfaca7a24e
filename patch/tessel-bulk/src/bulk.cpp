// The bulk decompressor's dispatch, totals and error texts.
#include "tessel/bulk/bulk.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tessel::bulk {

std::string BulkError::to_string() const {
    switch (kind_) {
        case Kind::UnsupportedCompressionType: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%x", type_);
            return std::string{"unsupported compression type: "} + buf;
        }
        case Kind::InvalidCompressedData:
            return "invalid compressed data: " + text_;
        case Kind::HistoryBufferOverflow:
            return "history buffer overflow";
        case Kind::UnexpectedEndOfInput:
            return "unexpected end of input";
    }
    return "bulk error";
}

std::string_view to_string(BulkCompressionType type) noexcept {
    switch (type) {
        case BulkCompressionType::Mppc8K:
            return "RDP4 (MPPC 8K)";
        case BulkCompressionType::Mppc64K:
            return "RDP5 (MPPC 64K)";
        case BulkCompressionType::Ncrush:
            return "RDP6 (NCRUSH)";
        case BulkCompressionType::Xcrush:
            return "RDP6.1 (XCRUSH)";
    }
    return "unknown";
}

BulkDecompressor::BulkDecompressor(BulkCompressionType type, std::unique_ptr<NcrushContext> ncrush)
    : type_(type),
      mppc_(std::make_unique<MppcContext>(1)),
      ncrush_(std::move(ncrush)),
      xcrush_(std::make_unique<XcrushContext>()) {}

std::expected<BulkDecompressor, BulkError> BulkDecompressor::create(BulkCompressionType type) {
    auto ncrush = NcrushContext::create();
    if (!ncrush) return std::unexpected(std::move(ncrush).error());
    return BulkDecompressor{type, std::move(*ncrush)};
}

std::expected<Bytes, BulkError> BulkDecompressor::decompress(Bytes payload, std::uint8_t flags) {
    const std::uint8_t type = flags & COMPRESSION_TYPE_MASK;
    std::expected<Bytes, BulkError> out = std::unexpected(BulkError::unexpected_end_of_input());
    switch (type) {
        case 0:
        case 1:
            mppc_->set_level(type);
            out = mppc_->decompress(payload, flags);
            break;
        case 2:
            out = ncrush_->decompress(payload, flags);
            break;
        case 3:
            out = xcrush_->decompress(payload, flags);
            break;
        default:
            return std::unexpected(BulkError::unsupported_compression_type(type));
    }
    if (!out) return out;
    const std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const auto add = [cap, top](std::uint64_t& total, std::uint64_t n) {
        n = std::min(n, cap);
        total = total > top - n ? top : total + n;
    };
    add(total_in_, payload.size());
    add(total_out_, out->size());
    return out;
}

}  // namespace tessel::bulk
