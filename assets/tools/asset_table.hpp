// The table of embedded web assets: every file under assets/ (except the build's own files),
// brotli-compressed at build time. Paths are relative to assets/ with '/' separators and no
// leading slash ("index.html", "bridge.js"). The table is sorted by path.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvarin::assets {

struct Asset {
    std::string_view path;
    std::string_view mime;  // e.g. "text/html; charset=utf-8"
    std::span<const unsigned char> compressed;  // one brotli stream
    std::size_t size;       // length once decompressed
};

// Every embedded asset, sorted by path. The storage lives for the whole process.
[[nodiscard]] std::span<const Asset> table();

}  // namespace tolvarin::assets
