// font_get: the bytes of one font as Base64 pieces on a channel. An installed font's PostScript
// name sends its whole file; "<PostScript name>__i<index>" sends a static font of that named
// instance of an installed variable font, made once and cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "shell/shell.hpp"

namespace tolvarin::util::font {

// Characters of Base64 text per channel message.
inline constexpr std::size_t kPieceChars = 65'536;

// A derived name split at its last "__i": the base and the instance index (0 to 65,535, an
// optional "+", decimal digits only). None when the name is no derived name.
struct DerivedName {
    std::string base;
    std::uint32_t index = 0;
};
[[nodiscard]] std::optional<DerivedName> split_derived_name(std::string_view name);

// Sends `bytes` as Base64 in pieces of kPieceChars, in order, each a JSON string message.
// Fails with "ipc channel send failed: ..." at the first refused piece.
[[nodiscard]] std::expected<void, command::CommandError> send_pieces(
    const shell::Channel& channel, std::span<const std::uint8_t> bytes);

// The whole request, on the calling (blocking-pool) thread.
[[nodiscard]] std::expected<void, command::CommandError> get_font_blocking(
    const std::string& postscript_name, const shell::Channel& channel);

}  // namespace tolvarin::util::font
