#include "file/core/path_parent.hpp"

#include "platform/local_fs.hpp"

namespace tolvarin::file {

namespace {

// `root` bytes of `path` are its root (never split); `sep` tells separators apart.
template <class IsSep>
std::optional<std::string> parent_after(std::string_view path, std::size_t root, IsSep sep) {
    std::size_t end = path.size();
    while (end > root && sep(path[end - 1])) --end;
    if (end == root) return std::nullopt;  // the root itself, or nothing at all
    std::size_t cut = end;
    while (cut > root && !sep(path[cut - 1])) --cut;
    while (cut > root && sep(path[cut - 1])) --cut;
    return std::string(path.substr(0, cut));
}

}  // namespace

std::optional<std::string> slash_parent(std::string_view path) {
    const std::size_t root = !path.empty() && path.front() == '/' ? 1 : 0;
    auto is_sep = [](char c) { return c == '/'; };
    return parent_after(path, root, is_sep);
}

std::optional<std::string> local_parent(std::string_view path) {
    if (!platform::fs::has_drive_prefix(path)) return slash_parent(path);
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    std::size_t root = 2;
    if (path.size() > 2 && is_sep(path[2])) root = 3;
    return parent_after(path, root, is_sep);
}

}  // namespace tolvarin::file
