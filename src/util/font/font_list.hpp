// font_list: every installed family, one channel message per family, each a compact JSON array of
// {family, fullName, postscriptName, style}; a variable font is listed by its named instances
// under "<PostScript name>__i<index>".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "command/command_error.hpp"
#include "shell/shell.hpp"
#include "util/font/sfnt_reader.hpp"

namespace tolvarin::util::font {

struct FontListEntry {
    std::string family;
    std::string full_name;
    std::string postscript_name;
    std::string style;
};

// The entries of one font: its own, or one per named instance. `bytes` are the font's file.
[[nodiscard]] std::vector<FontListEntry> entries_of_font(const std::string& family,
                                                         const std::string& full_name,
                                                         const std::string& postscript_name,
                                                         Bytes bytes, std::uint32_t face_index);

// The walk, on the calling (blocking-pool) thread. Fails only when the families cannot be
// listed ("list families: ..."); a refused send ends the walk with a warning and success.
[[nodiscard]] std::expected<void, command::CommandError> list_fonts_blocking(
    const shell::Channel& channel);

}  // namespace tolvarin::util::font
