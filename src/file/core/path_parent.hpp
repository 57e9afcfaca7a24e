// The parent of a path text, by the rules of its side. Local drive-letter paths follow
// Windows rules ("/" and "\" separate, "C:" and a root after it form the root); every other
// local path and every remote path is split at "/" only, since "\" is an ordinary character
// in names on the servers this talks to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::file {

// Nothing for an empty path or a root ("/", "C:", "C:\"); "" for a bare relative name.
[[nodiscard]] std::optional<std::string> slash_parent(std::string_view path);
[[nodiscard]] std::optional<std::string> local_parent(std::string_view path);

}  // namespace tolvarin::file
