// The RDP 6.0 planar codec of 32-bit bitmap updates: an optional alpha plane and three colour
// planes (RGB, or YCoCg with a colour loss level and optional chroma subsampling), raw or with
// the planar run-length encoding and scanline deltas. Output: 3 bytes a pixel in stream row
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace tessel::graphics {

class PlanarError {
  public:
    enum class Kind : std::uint8_t { Header, Rle, PlaneSize };

    static PlanarError header(std::string detail) { return {Kind::Header, std::move(detail)}; }
    static PlanarError rle() { return {Kind::Rle, {}}; }
    static PlanarError plane_size() { return {Kind::PlaneSize, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The header failure's cause ("missing padding byte from zero-sized non-RLE bitmap data").
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string to_string() const;
    bool operator==(const PlanarError&) const = default;

  private:
    PlanarError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

inline std::ostream& operator<<(std::ostream& os, const PlanarError& e) {
    return os << e.to_string();
}

class BitmapStreamDecoder {
  public:
    // Appends width × height pixels of 3 bytes to `out`.
    std::expected<void, PlanarError> decode(std::span<const std::uint8_t> stream,
                                            std::vector<std::uint8_t>& out, std::size_t width,
                                            std::size_t height);

  private:
    std::vector<std::uint8_t> planes_;
};

}  // namespace tessel::graphics
