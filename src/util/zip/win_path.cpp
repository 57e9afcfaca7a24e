#include "util/zip/win_path.hpp"

#include <cctype>

namespace tolvarin::util::zip {

namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// The length of the prefix at the start of `p`, 0 when there is none.
std::size_t prefix_len(std::string_view p) {
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) != 0 && p[1] == ':') {
        return 2;
    }
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        // Verbatim "\\?\..." and device "\\.\..." prefixes run to the next separator;
        // UNC "\\server\share" covers the server and the share.
        std::size_t i = 2;
        int parts = (p.size() > 2 && (p[2] == '?' || p[2] == '.')) ? 1 : 2;
        if (parts == 1) {
            i = 3;
            if (i < p.size() && is_sep(p[i])) ++i;
        }
        for (int n = 0; n < parts; ++n) {
            while (i < p.size() && !is_sep(p[i])) ++i;
            if (n + 1 < parts && i < p.size()) ++i;
        }
        return i;
    }
    return 0;
}

}  // namespace

std::vector<WinComponent> win_components(std::string_view path) {
    std::vector<WinComponent> out;
    std::size_t i = prefix_len(path);
    if (i > 0) out.push_back({WinComponent::Kind::Prefix, path.substr(0, i)});
    if (i < path.size() && is_sep(path[i])) {
        out.push_back({WinComponent::Kind::Root, path.substr(i, 1)});
        ++i;
    }
    const bool may_start_with_dot = out.empty();
    bool first = true;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view part = path.substr(i, j - i);
        i = j < path.size() ? j + 1 : j;
        if (part.empty()) continue;
        if (part == ".") {
            if (first && may_start_with_dot) out.push_back({WinComponent::Kind::CurDir, part});
        } else if (part == "..") {
            out.push_back({WinComponent::Kind::ParentDir, part});
        } else {
            out.push_back({WinComponent::Kind::Normal, part});
        }
        first = false;
    }
    return out;
}

std::optional<std::string> win_parent(std::string_view path) {
    const auto parts = win_components(path);
    if (parts.empty()) return std::nullopt;
    const auto& last = parts.back();
    if (last.kind == WinComponent::Kind::Prefix || last.kind == WinComponent::Kind::Root) {
        return std::nullopt;
    }
    // Everything before the last component, without the separators that lead to it.
    auto end = static_cast<std::size_t>(last.text.data() - path.data());
    std::size_t keep = 0;
    if (parts.size() >= 2) {
        const auto& before = parts[parts.size() - 2];
        keep = static_cast<std::size_t>(before.text.data() - path.data()) + before.text.size();
    }
    while (end > keep && is_sep(path[end - 1])) --end;
    return std::string(path.substr(0, end));
}

}  // namespace tolvarin::util::zip
