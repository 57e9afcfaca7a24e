// RLGR entropy decoding of one RemoteFX tile component (RLGR1 and RLGR3 of MS-RDPRFX) and the
// error of the RemoteFX tile stages.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tessel::graphics {

class RfxDecodeError {
  public:
    enum class Kind : std::uint8_t { Io, Yuv, EmptyTile, InvalidIntegralConversion };

    static RfxDecodeError io() { return {Kind::Io, {}}; }
    static RfxDecodeError yuv() { return {Kind::Yuv, {}}; }
    static RfxDecodeError empty_tile() { return {Kind::EmptyTile, {}}; }
    // `expression` names what did not fit ("code remainder + 1").
    static RfxDecodeError invalid_integral_conversion(std::string_view expression) {
        return {Kind::InvalidIntegralConversion, expression};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string_view expression() const noexcept { return expression_; }
    [[nodiscard]] std::string to_string() const;
    bool operator==(const RfxDecodeError&) const = default;

  private:
    RfxDecodeError(Kind k, std::string_view e) : kind_(k), expression_(e) {}
    Kind kind_;
    std::string_view expression_;
};

inline std::ostream& operator<<(std::ostream& os, const RfxDecodeError& e) {
    return os << e.to_string();
}

namespace rlgr {

inline constexpr std::uint16_t RLGR1 = 1;
inline constexpr std::uint16_t RLGR3 = 4;

// Decodes `input` into every slot of `output` (RLGR1 when `mode` is 1, RLGR3 otherwise). A
// stream that ends early leaves the rest zero; only empty input and magnitudes beyond 16 bits
// fail.
std::expected<void, RfxDecodeError> decode(std::uint16_t mode, std::span<const std::uint8_t> input,
                                           std::span<std::int16_t> output);

}  // namespace rlgr
}  // namespace tessel::graphics
