// Server paths under a drive's root, the name filter of listings, and the status mapping.
#include <string>
#include <vector>

#include "rdp/drive/backend.hpp"

namespace tolvarin::rdp::drive {

using tessel::rdpdr::NtStatus;
namespace confined = platform::confined;

namespace {

bool reserved_character(unsigned char c) {
    return c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '|';
}

// Code points of UTF-8 text; a byte that does not start a valid sequence stands for itself
// as U+FFFD, so matching never fails on odd bytes.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t n = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
        char32_t cp = n == 1 ? lead : n == 0 ? 0 : lead & (0xFF >> (n + 1));
        bool ok = n != 0 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

char32_t fold(char32_t c) {
    return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}

}  // namespace

std::expected<ResolvedPath, NtStatus> resolve_server_path(const std::filesystem::path& root,
                                                          std::string_view server_path) {
    std::string relative;
    std::size_t i = 0;
    while (i < server_path.size()) {
        while (i < server_path.size() && (server_path[i] == '\\' || server_path[i] == '/')) ++i;
        std::size_t end = i;
        while (end < server_path.size() && server_path[end] != '\\' && server_path[end] != '/')
            ++end;
        const std::string_view component = server_path.substr(i, end - i);
        i = end;
        if (component.empty()) continue;
        if (component == "." || component == "..")
            return std::unexpected(NtStatus::STATUS_ACCESS_DENIED);
        for (const char c : component) {
            if (reserved_character(static_cast<unsigned char>(c)))
                return std::unexpected(NtStatus::STATUS_NO_SUCH_FILE);
        }
        if (!relative.empty()) relative += '/';
        relative.append(component);
    }
    std::filesystem::path local = relative.empty() ? root : root / relative;
    // Component-wise: the result must still lie beneath the root.
    auto r = root.begin();
    auto l = local.begin();
    for (; r != root.end(); ++r, ++l) {
        if (l == local.end() || *r != *l) return std::unexpected(NtStatus::STATUS_ACCESS_DENIED);
    }
    return ResolvedPath{std::move(local), std::move(relative)};
}

NtStatus status_of(const confined::FileError& error) {
    switch (error.fault()) {
        case confined::Fault::NotFound:
            return NtStatus::STATUS_NO_SUCH_FILE;
        case confined::Fault::AccessDenied:
            return NtStatus::STATUS_ACCESS_DENIED;
        case confined::Fault::AlreadyExists:
            return NtStatus::STATUS_OBJECT_NAME_COLLISION;
        case confined::Fault::DirectoryNotEmpty:
            return NtStatus::STATUS_DIRECTORY_NOT_EMPTY;
        case confined::Fault::Other:
            break;
    }
    return NtStatus::STATUS_UNSUCCESSFUL;
}

bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
    const auto pattern = code_points(pattern_text);
    const auto name = code_points(name_text);
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string::npos;  // position of the last '*'
    std::size_t tried = 0;                 // the name position it was tried at
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            tried = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == U'?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++tried;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

}  // namespace tolvarin::rdp::drive
