#include <fmt/format.h>

#include "util/zip/win_path.hpp"
#include "util/zip/zip.hpp"
#include "util/zip/zip_internal.hpp"

namespace tolvarin::util::zip {

std::string ZipError::to_string() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {

std::expected<void, ZipError> check_name(std::string_view component, std::string_view whole) {
    (void)whole;
    if (!valid_utf8(component)) return std::unexpected(ZipError::raised("ZIP paths must be UTF-8"));
    if (component.find('\\') != std::string_view::npos ||
        component.find(':') != std::string_view::npos) {
        return std::unexpected(ZipError::raised(fmt::format("Invalid ZIP path: {}", component)));
    }
    return {};
}

}  // namespace

std::expected<std::string, ZipError> zip_path(std::string_view path) {
    std::string out;
    bool any = false;
    for (const auto& c : win_components(path)) {
        if (c.kind != WinComponent::Kind::Normal) {
            return std::unexpected(ZipError::raised(fmt::format("Invalid ZIP path: {}", path)));
        }
        auto ok = check_name(c.text, path);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (any) out += '/';
        out += c.text;
        any = true;
    }
    if (!any) return std::unexpected(ZipError::raised("Empty ZIP path"));
    return out;
}

std::expected<std::string, ZipError> zip_path_of(const std::vector<std::string>& components) {
    // Each component is one file name as the listing gave it, so a "\" inside it is part of
    // the name (refused), never a separator.
    std::string out;
    for (const auto& c : components) {
        if (c == "." || c == ".." || c.empty()) {
            std::string whole;
            for (const auto& p : components) {
                if (!whole.empty()) whole += '/';
                whole += p;
            }
            return std::unexpected(ZipError::raised(fmt::format("Invalid ZIP path: {}", whole)));
        }
        auto ok = check_name(c, c);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (!out.empty()) out += '/';
        out += c;
    }
    if (out.empty()) return std::unexpected(ZipError::raised("Empty ZIP path"));
    return out;
}

}  // namespace tolvarin::util::zip
