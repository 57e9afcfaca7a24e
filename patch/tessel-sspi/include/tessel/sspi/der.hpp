// A small DER writer and a checking BER reader for the provider's messages (TSRequest,
// TSCredentials, SPNEGO). The reader's failures are the texts the exchange shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel::sspi::der {

using Bytes = std::vector<std::uint8_t>;

// tag, minimal length, contents.
[[nodiscard]] Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> contents);
[[nodiscard]] Bytes integer(std::uint32_t value);
// A 32-bit value as the signed INTEGER it is on the wire (an NTSTATUS or HRESULT): minimal
// two's complement, at most 4 bytes.
[[nodiscard]] Bytes signed_integer(std::int32_t value);
[[nodiscard]] Bytes octets(std::span<const std::uint8_t> value);
[[nodiscard]] Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

// Reader over a view; on failure it has not moved.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
    [[nodiscard]] bool empty() const noexcept { return at_ >= b_.size(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return b_.size() - at_; }
    // The next byte, without moving; none at the end.
    [[nodiscard]] std::optional<std::uint8_t> peek() const noexcept {
        if (empty()) return std::nullopt;
        return b_[at_];
    }
    // The contents of a TLV with `tag`; `wrong_tag` names the failure when another tag comes.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> read(
        std::uint8_t tag, std::string_view wrong_tag);

  private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

inline constexpr std::string_view SHORT = "failed to fill whole buffer";
inline constexpr std::string_view BAD_CONTEXT = "invalid contextual tag identifier";
inline constexpr std::string_view BAD_SEQUENCE = "invalid sequence tag identifier";
inline constexpr std::string_view BAD_UNIVERSAL = "invalid universal tag identifier";

// An INTEGER of 1, 2, 3, 4 or 8 bytes, read as an unsigned big-endian number.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_integer(Reader& r);
[[nodiscard]] std::expected<Bytes, std::string> read_octets(Reader& r);

}  // namespace tessel::sspi::der
