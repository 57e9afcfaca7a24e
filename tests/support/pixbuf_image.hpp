// Images for clipboard tests, through GdkPixbuf (what other programs on the desktop use): an
// RGBA image encoded as PNG, and image bytes of a named type decoded to RGBA.
#pragma once

#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace tolvarin::testing {

// The image as PNG bytes; empty when GdkPixbuf could not encode it.
[[nodiscard]] std::string encode_png(const platform::ClipboardImage& image);
// `data` of GdkPixbuf loader type `type` ("png", "bmp") as RGBA rows without padding (an image
// without alpha gets opaque pixels); nothing when it does not load.
[[nodiscard]] std::optional<platform::ClipboardImage> decode_image(const std::string& data,
                                                                   const char* type = "png");

}  // namespace tolvarin::testing
