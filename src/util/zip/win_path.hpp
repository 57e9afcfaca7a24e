// Path texts split by Windows rules, as archives and their paths are judged: "/" and "\"
// both separate; a drive ("C:"), UNC ("\\server\share") or verbatim ("\\?\") prefix is one
// component; a leading separator is the root; "." is dropped except at the start; ".." is
// a component of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util::zip {

struct WinComponent {
    enum class Kind { Prefix, Root, CurDir, ParentDir, Normal };
    Kind kind = Kind::Normal;
    std::string_view text;  // a view into the split path
};

// The components of `path`, in order; views into `path`.
[[nodiscard]] std::vector<WinComponent> win_components(std::string_view path);

// The text of `path` without its last component (and the separators before it): nothing when
// there is no last component to take away (empty, a root, a bare prefix), "" for a bare name.
[[nodiscard]] std::optional<std::string> win_parent(std::string_view path);

}  // namespace tolvarin::util::zip
