// Safe relative paths from server file names, and free local names.
#include "rdp/transfer/path.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tolvarin::rdp::transfer {
namespace {

constexpr std::string_view PATH_TARGET = "tolvarin_desktop_lib::rdp::transfer::path";

constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_drive(std::string_view c) {
    return c.size() == 2 && c[1] == ':' &&
           ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// Decodes one UTF-8 sequence at `i` (advancing it); a malformed byte counts as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80           ? 1
              : (b0 >> 5) == 0x6  ? 2
              : (b0 >> 4) == 0xE  ? 3
              : (b0 >> 3) == 0x1E ? 4
                                  : 1;
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            len = 1;
            cp = b0;
            break;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_replaced(char32_t cp) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
    switch (cp) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
            return true;
        default:
            return false;
    }
}

// Steps c to f of a component: nothing when it makes the name invalid.
std::optional<std::string> clean_component(std::string_view c) {
    if (c == "." || c == "..") return std::nullopt;
    std::string out;
    out.reserve(c.size());
    for (std::size_t i = 0; i < c.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(c, i);
        if (is_replaced(cp)) {
            out += '_';
        } else {
            out.append(c.substr(start, i - start));
        }
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
    const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
    for (std::string_view reserved : RESERVED_DEVICE_NAMES) {
        if (iequals(stem, reserved)) return std::nullopt;
    }
    return out;
}

}  // namespace

std::expected<std::string, TransferError> sanitize_relative_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(TransferError::invalid_path());
    }
    std::vector<std::string_view> parts;
    for (std::string_view rest = name;;) {
        const std::size_t cut = rest.find_first_of("/\\");
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    std::size_t i = 0;
    while (i < parts.size() && parts[i].empty()) ++i;
    if (i == parts.size()) return std::unexpected(TransferError::invalid_path());

    std::size_t start = i;
    if (i <= 1) {
        if (is_drive(parts[i])) start = i + 1;
    } else if (parts[i] == "?") {
        if (i + 1 < parts.size() && is_drive(parts[i + 1])) {
            start = i + 2;
        } else if (i + 1 < parts.size() && iequals(parts[i + 1], "UNC")) {
            start = i + 4;  // "?", "UNC", server, share
        } else {
            start = i + 1;
        }
    } else {
        start = i + 2;  // a server and its share
    }

    std::string out;
    bool any = false;
    for (std::size_t k = start; k < parts.size(); ++k) {
        if (parts[k].empty()) continue;
        auto clean = clean_component(parts[k]);
        if (!clean) return std::unexpected(TransferError::invalid_path());
        if (any) out += '\\';
        out += *clean;
        any = true;
    }
    if (!any) return std::unexpected(TransferError::invalid_path());
    return out;
}

std::vector<std::string> split_relative_path(std::string_view relative_path) {
    std::vector<std::string> out;
    for (std::string_view rest = relative_path;;) {
        const std::size_t cut = rest.find('\\');
        if (!rest.substr(0, cut).empty()) out.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

std::optional<std::string> resolve_filename_conflict(
    std::string_view name, const std::function<bool(const std::string&)>& taken) {
    const std::string original(name);
    if (!taken(original)) return original;
    std::string_view stem = name;
    std::string_view ext;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name != "..") {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    for (int n = 1; n < MAX_CONFLICT_ATTEMPTS; ++n) {
        std::string candidate = dot != std::string_view::npos && dot != 0 && name != ".."
                                    ? fmt::format("{} ({}).{}", stem, n, ext)
                                    : fmt::format("{} ({})", stem, n);
        if (n == MAX_CONFLICT_ATTEMPTS - 1) {
            TLOG_WARN(PATH_TARGET, "resolve_filename_conflict: exhausted 10000 attempts for {}",
                      original);
        }
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace tolvarin::rdp::transfer
