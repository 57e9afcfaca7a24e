// The image record of the clipboard facility: 32-bit RGBA pixels, top row first. The clipboard
// stand-in reads and writes it; the RDP clipboard converts it to and from the wire formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvarin::platform {

struct ClipboardImage {
    std::size_t width = 0;   // pixels per row
    std::size_t height = 0;  // rows
    // width × 4 bytes per row, rows top to bottom, each pixel R, G, B, A.
    std::vector<std::uint8_t> bytes;

    bool operator==(const ClipboardImage&) const = default;
};

}  // namespace tolvarin::platform
