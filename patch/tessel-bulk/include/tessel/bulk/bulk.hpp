// The session's bulk decompressor: one history per algorithm, kept across packets for the
// life of the session, and the packet dispatch on the compression type.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "tessel/bulk/error.hpp"
#include "tessel/bulk/mppc.hpp"
#include "tessel/bulk/ncrush.hpp"
#include "tessel/bulk/xcrush.hpp"

namespace tessel::bulk {

enum class BulkCompressionType : std::uint8_t {
    Mppc8K = 0,
    Mppc64K = 1,
    Ncrush = 2,
    Xcrush = 3,
};

// "RDP4 (MPPC 8K)", "RDP5 (MPPC 64K)", "RDP6 (NCRUSH)", "RDP6.1 (XCRUSH)".
[[nodiscard]] std::string_view to_string(BulkCompressionType type) noexcept;

class BulkDecompressor {
  public:
    // Builds the three contexts; only the NCRUSH tables can fail their check.
    static std::expected<BulkDecompressor, BulkError> create(BulkCompressionType type);

    // Dispatches on the low four bits of `flags`. The result is a view into the algorithm's
    // history (or the payload itself), valid until the next call.
    std::expected<Bytes, BulkError> decompress(Bytes payload, std::uint8_t flags);

    [[nodiscard]] BulkCompressionType compression_type() const noexcept { return type_; }
    // Saturating totals of successful packets.
    [[nodiscard]] std::uint64_t total_compressed() const noexcept { return total_in_; }
    [[nodiscard]] std::uint64_t total_decompressed() const noexcept { return total_out_; }

  private:
    BulkDecompressor(BulkCompressionType type, std::unique_ptr<NcrushContext> ncrush);

    BulkCompressionType type_;
    std::unique_ptr<MppcContext> mppc_;
    std::unique_ptr<NcrushContext> ncrush_;
    std::unique_ptr<XcrushContext> xcrush_;
    std::uint64_t total_in_ = 0;
    std::uint64_t total_out_ = 0;
};

}  // namespace tessel::bulk
