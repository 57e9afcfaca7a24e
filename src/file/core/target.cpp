// Display forms and sibling paths of targets.
#include "file/core/target.hpp"

#include <fmt/format.h>

#include "file/core/file_error.hpp"

namespace tolvarin::file {

std::string display(const Target& target) {
    if (const auto* local = std::get_if<LocalTarget>(&target))
        return fmt::format("local `{}`", display_path(local->path));
    return fmt::format("remote `{}`", std::get<RemoteTarget>(target).path);
}

Target with_path(const Target& target, const std::filesystem::path& path) {
    if (std::holds_alternative<LocalTarget>(target)) return LocalTarget{path};
    return RemoteTarget{std::get<RemoteTarget>(target).channel, display_path(path)};
}

}  // namespace tolvarin::file
