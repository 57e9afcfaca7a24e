// Errors of bulk decompression. Every failure of a packet is one of these; none resets a
// history.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tessel::bulk {

class BulkError {
  public:
    enum class Kind : std::uint8_t {
        UnsupportedCompressionType,
        InvalidCompressedData,
        HistoryBufferOverflow,
        UnexpectedEndOfInput,
    };

    static BulkError unsupported_compression_type(std::uint32_t type) {
        return BulkError{Kind::UnsupportedCompressionType, type, {}};
    }
    static BulkError invalid_compressed_data(std::string_view text) {
        return BulkError{Kind::InvalidCompressedData, 0, std::string{text}};
    }
    static BulkError history_buffer_overflow() {
        return BulkError{Kind::HistoryBufferOverflow, 0, {}};
    }
    static BulkError unexpected_end_of_input() {
        return BulkError{Kind::UnexpectedEndOfInput, 0, {}};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The compression type of UnsupportedCompressionType.
    [[nodiscard]] std::uint32_t compression_type() const noexcept { return type_; }
    // The text of InvalidCompressedData.
    [[nodiscard]] const std::string& detail() const noexcept { return text_; }
    [[nodiscard]] std::string to_string() const;

    bool operator==(const BulkError&) const = default;

  private:
    BulkError(Kind kind, std::uint32_t type, std::string text)
        : kind_(kind), type_(type), text_(std::move(text)) {}

    Kind kind_;
    std::uint32_t type_;
    std::string text_;
};

inline std::ostream& operator<<(std::ostream& os, const BulkError& e) {
    return os << e.to_string();
}

}  // namespace tessel::bulk
