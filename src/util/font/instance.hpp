// Makes a static font of one named instance: HarfBuzz's subsetter, told to keep everything, with
// every variation axis pinned at the instance's coordinate. Nothing is subset away.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "util/font/sfnt_reader.hpp"

namespace tolvarin::util::font {

// The bytes of the instance of face `face_index` of `font` at `coords` (one value per axis of
// `axis_tags`, in user space). The error is the failing step's text ("coords count 1 != axes
// count 2", "hb_subset_input_pin_axis_location failed for axis wght=700", ...).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> instance_font(
    std::span<const std::uint8_t> font, std::uint32_t face_index, std::span<const Tag> axis_tags,
    std::span<const float> coords);

// A tag's four characters; a byte outside printable ASCII as {0xHH}.
[[nodiscard]] std::string tag_text(const Tag& tag);
// The shortest decimal text that reads back as the same float, never with an exponent:
// 700, 87.5, 0.1.
[[nodiscard]] std::string coordinate_text(float value);

}  // namespace tolvarin::util::font
