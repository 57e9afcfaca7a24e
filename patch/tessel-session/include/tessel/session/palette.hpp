// The 8-bit palette of the session: 256 entries of (red, green, blue), starting as the
// default palette (the twenty system colours at 0-9 and 246-255, black elsewhere).
#pragma once

#include <array>
#include <cstdint>

namespace tessel::session {

struct PaletteEntry {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const PaletteEntry&) const = default;
};

using Palette = std::array<PaletteEntry, 256>;

[[nodiscard]] Palette default_palette() noexcept;

}  // namespace tessel::session
