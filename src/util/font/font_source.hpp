// The thread's font source: the system collection each blocking-pool thread keeps for its font
// commands, refreshed when fontconfig reports that its font folders changed, so a font installed
// later is seen by the next command on every thread and two threads never disagree for long.
#pragma once

#include <expected>
#include <memory>

#include <glyphor/error.hpp>
#include <glyphor/font_collection.hpp>

namespace tolvarin::util::font {

inline constexpr std::string_view kLogTarget = "tolvarin_desktop_lib::util::font";
// The text of a refused channel send (the channel says only that it could not deliver).
inline constexpr std::string_view kChannelGone = "the channel's web view is gone";

// This thread's collection, listed on first use and again after fontconfig's folders changed.
[[nodiscard]] std::expected<std::shared_ptr<const glyphor::SystemCollection>, glyphor::Error>
thread_font_source();

}  // namespace tolvarin::util::font
